// One window per user: later starts hand over to the running one through a local socket in the
// private temporary folder; a socket left by a crashed instance is taken over; anything else at
// the path is left alone. First the socket's owner in this process against starts in processes of
// their own, then the real application started twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/descriptor.hpp"
#include "download/process.hpp"
#include "host/texts.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/link_rule_cases.hpp"
#include "kadr_test/processes.hpp"
#include "single_instance.hpp"

namespace kadr::shell {
namespace {

namespace fs = std::filesystem;
using download::Child;
using download::UniqueFd;
using kadr_test::ScopedEnv;

// This program, for starts in processes of their own (see main).
std::string self_path;

// What a process wrote to one of its outputs, read as it comes while this process's event loop
// runs, so a socket owner here can answer meanwhile.
class Output {
 public:
  explicit Output(UniqueFd fd) : fd_(std::move(fd)) {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }

  // How many whole lines start with `prefix`.
  int count(std::string_view prefix) {
    take();
    int found = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (std::string_view(text_).substr(start, end - start).starts_with(prefix)) ++found;
    }
    return found;
  }

  // Waits (running the event loop) until `times` lines start with `prefix`; false at the guard.
  bool wait_for(std::string_view prefix, int times = 1) {
    return kadr_test::eventually([&] {
      QCoreApplication::processEvents();
      return count(prefix) >= times;
    });
  }

  // Waits (running the event loop) until `text` has been written; false at the guard.
  bool wait_for_mention(std::string_view text) {
    return kadr_test::eventually([&] {
      QCoreApplication::processEvents();
      take();
      return text_.find(text) != std::string::npos;
    });
  }

  // Everything, once the writer has closed its end.
  const std::string& all() {
    (void)kadr_test::eventually([&] { return take(); });
    return text_;
  }

 private:
  // Reads what is there; true at the end of the output.
  bool take() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got > 0) {
        text_.append(buffer, static_cast<std::size_t>(got));
      } else {
        return got == 0;
      }
    }
  }

  UniqueFd fd_;
  std::string text_;
};

struct Started {
  Child child;
  Output output;
};

// A start in a process of its own: this program with --start (see main), its standard output
// piped. It writes "serving", "handed-over" or "alone: <why>", then "activated" per later start.
Started start_elsewhere(const fs::path& socket) {
  auto child = Child::spawn(self_path, {"--start", socket.native()},
                            {download::StdinMode::Empty, download::OutputMode::Pipe,
                             download::OutputMode::Inherit});
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().text();
    std::abort();
  }
  UniqueFd out = child->take_stdout();
  return Started{std::move(*child), Output(std::move(out))};
}

// Waits for a child while the event loop runs; nullopt when it is still running at the guard.
std::optional<download::ExitStatus> ends_serving(Child& child) {
  std::optional<download::ExitStatus> status;
  (void)kadr_test::eventually([&] {
    QCoreApplication::processEvents();
    if (auto ended = child.try_wait(); ended && *ended) status = **ended;
    return status.has_value();
  });
  return status;
}

struct Entry {
  bool exists = false;
  mode_t type = 0;
  uid_t owner = 0;
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

Entry entry_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  // mode_t is narrower than int on macOS, where the mask makes an int of it.
  return {true, static_cast<mode_t>(info.st_mode & S_IFMT), info.st_uid, info.st_dev,
          info.st_ino};
}

// A socket bound at `path` with plain POSIX calls, listening when `listening`; the socket file
// stays when the descriptor is closed, as after a crash.
UniqueFd bound_socket(const fs::path& path, bool listening) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto path = SingleInstance::default_socket_path();
    ASSERT_TRUE(path.has_value()) << path.error().toStdString();
    socket_ = *path;
    ASSERT_EQ(socket_.parent_path(), env_.own_tmp());
  }

  // Claims the socket here and counts the activations.
  std::unique_ptr<SingleInstance> serve_here() {
    auto claimed = SingleInstance::claim(socket_);
    EXPECT_TRUE(claimed.has_value()) << claimed.error().toStdString();
    if (!claimed) return nullptr;
    EXPECT_EQ((*claimed)->role(), SingleInstance::Role::Serving);
    (*claimed)->set_activation_handler([this] { ++activations_; });
    return std::move(*claimed);
  }

  // A start elsewhere hands over to the one here, ends with 0, and the one here came forward.
  void expect_hand_over_here() {
    const int before = activations_;
    Started later = start_elsewhere(socket_);
    EXPECT_TRUE(later.output.wait_for("handed-over")) << later.output.all();
    const auto status = ends_serving(later.child);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 0);
    EXPECT_TRUE(kadr_test::eventually([&] {
      QCoreApplication::processEvents();
      return activations_ == before + 1;
    }));
  }

  kadr_test::CleanEnvironment env_;
  fs::path socket_;
  int activations_ = 0;
};

// Catches: a later start that opens a window of its own, and a socket left behind by a quit.
TEST_F(SingleInstanceTest, FirstStartServesLaterStartsHandOverAndAQuitRemovesTheSocket) {
  auto first = serve_here();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(entry_at(socket_).type, S_IFSOCK);
  expect_hand_over_here();
  expect_hand_over_here();
  first.reset();
  EXPECT_FALSE(entry_at(socket_).exists);
}

// A start while the window is still being built is delivered once the window can come forward.
// Catches: an activation dropped because it came before the window existed.
TEST_F(SingleInstanceTest, AStartBeforeTheHandlerIsSetIsNotLost) {
  auto claimed = SingleInstance::claim(socket_);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().toStdString();
  Started later = start_elsewhere(socket_);
  const auto status = ends_serving(later.child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0) << later.output.all();
  (*claimed)->set_activation_handler([this] { ++activations_; });
  EXPECT_EQ(activations_, 1);
}

struct LeftOver {
  const char* name;
  // Leaves a socket of ours at the path with nobody answering on it; what it returns is kept
  // open until the end of the case.
  std::function<UniqueFd(const fs::path&)> make;
  friend void PrintTo(const LeftOver& leftover, std::ostream* out) { *out << leftover.name; }
};

class LeftOverSocketTest : public SingleInstanceTest,
                           public testing::WithParamInterface<LeftOver> {};

// Catches: a socket left by a crash, a kill or a hung instance that keeps every later start from
// serving.
TEST_P(LeftOverSocketTest, IsTakenOverAndTheNewOwnerServes) {
  const UniqueFd kept = GetParam().make(socket_);
  ASSERT_EQ(entry_at(socket_).type, S_IFSOCK);
  auto first = serve_here();
  ASSERT_NE(first, nullptr);
  expect_hand_over_here();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOverSocketTest,
    testing::Values(
        LeftOver{"ClosedWithoutRemoving",
                 [](const fs::path& path) {
                   (void)bound_socket(path, true);
                   return UniqueFd();
                 }},
        LeftOver{"OwnerKilled",
                 [](const fs::path& path) {
                   Started owner = start_elsewhere(path);
                   EXPECT_TRUE(owner.output.wait_for("serving")) << owner.output.all();
                   EXPECT_TRUE(owner.child.kill_group().has_value());
                   EXPECT_TRUE(owner.child.wait().has_value());
                   return UniqueFd();
                 }},
        // Listening, but never accepting nor answering, and holding no instance's lock: not a
        // live instance of ours.
        LeftOver{"OwnerHangs", [](const fs::path& path) { return bound_socket(path, true); }}),
    [](const testing::TestParamInfo<LeftOver>& leftover) { return std::string(leftover.param.name); });

struct NotOurs {
  const char* name;
  bool at_lock;  // put at the lock file's path rather than the socket's
  bool needs_root;
  std::function<void(const fs::path& path, const fs::path& elsewhere)> make;
  friend void PrintTo(const NotOurs& not_ours, std::ostream* out) { *out << not_ours.name; }
};

class NotOursTest : public SingleInstanceTest, public testing::WithParamInterface<NotOurs> {};

// The start goes on alone: nothing at the path is removed, replaced or followed. Catches: a file,
// FIFO or folder of someone else's removed, a link followed to a socket elsewhere (the hand-over would
// go there) or to make a lock file where it points, and another user's socket taken over.
TEST_P(NotOursTest, IsLeftAloneAndNotUsed) {
  if (GetParam().needs_root && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  fs::path at = socket_;
  if (GetParam().at_lock) at += ".lock";
  const fs::path elsewhere = env_.own_tmp() / "elsewhere";
  GetParam().make(at, elsewhere);
  const Entry before = entry_at(at);
  ASSERT_TRUE(before.exists);

  auto claimed = SingleInstance::claim(socket_);
  EXPECT_FALSE(claimed.has_value());
  if (!claimed) {
    EXPECT_NE(claimed.error().indexOf(QString::fromStdString(at.native())), -1);
  }
  EXPECT_EQ(entry_at(at), before);
  if (before.type == S_IFREG) {
    EXPECT_EQ(kadr_test::read_file(at), "not a socket\n");
  }
  if (GetParam().at_lock) {
    EXPECT_FALSE(entry_at(socket_).exists);
    EXPECT_FALSE(entry_at(elsewhere).exists);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotOursTest,
    testing::Values(
        NotOurs{"RegularFile", false, false,
                [](const fs::path& path, const fs::path&) {
                  kadr_test::write_file(path, "not a socket\n");
                }},
        NotOurs{"Folder", false, false,
                [](const fs::path& path, const fs::path&) { fs::create_directory(path); }},
        NotOurs{"Fifo", false, false,
                [](const fs::path& path, const fs::path&) {
                  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                }},
        // Followed, it would lead to a left-over socket that would be taken over.
        NotOurs{"LinkToALeftOverSocket", false, false,
                [](const fs::path& path, const fs::path& elsewhere) {
                  (void)bound_socket(elsewhere, true);
                  fs::create_symlink(elsewhere, path);
                }},
        NotOurs{"SocketOfAnotherUser", false, true,
                [](const fs::path& path, const fs::path&) {
                  (void)bound_socket(path, true);
                  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
                }},
        // Followed, it would make a file wherever it points.
        NotOurs{"LockIsALink", true, false,
                [](const fs::path& path, const fs::path& elsewhere) {
                  fs::create_symlink(elsewhere, path);
                }},
        NotOurs{"LockIsAFifo", true, false,
                [](const fs::path& path, const fs::path&) {
                  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                }}),
    [](const testing::TestParamInfo<NotOurs>& not_ours) { return std::string(not_ours.param.name); });

// Two starts at once, first on a free path, then on the socket the killed winner left: one serves,
// the other hands over to it. Catches: two windows, or none, when two starts race for the socket.
TEST_F(SingleInstanceTest, StartsAtTheSameTimeAgreeOnOneOwner) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<Started> starts;
    starts.push_back(start_elsewhere(socket_));
    starts.push_back(start_elsewhere(socket_));
    std::vector<Started*> serving;
    std::vector<Started*> handed_over;
    for (Started& start : starts) {
      ASSERT_TRUE(kadr_test::eventually(
          [&] { return start.output.count("serving") + start.output.count("handed-over") > 0; }))
          << start.output.all();
      (start.output.count("serving") > 0 ? serving : handed_over).push_back(&start);
    }
    ASSERT_EQ(serving.size(), 1u);
    ASSERT_EQ(handed_over.size(), 1u);
    const auto status = ends_serving(handed_over.front()->child);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 0);
    EXPECT_TRUE(serving.front()->output.wait_for("activated"));
    EXPECT_TRUE(serving.front()->child.kill_group().has_value());
    EXPECT_TRUE(serving.front()->child.wait().has_value());
  }
}

// A start in a process of its own with its own limits (see main): --start <socket> <answer ms>
// <busy ms> <turn ms>.
Started start_elsewhere_with(const fs::path& socket, const InstanceLimits& limits) {
  auto child = Child::spawn(
      self_path,
      {"--start", socket.native(), std::to_string(limits.answer.count()),
       std::to_string(limits.busy.count()), std::to_string(limits.turn.count())},
      {download::StdinMode::Empty, download::OutputMode::Pipe, download::OutputMode::Inherit});
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().text();
    std::abort();
  }
  UniqueFd out = child->take_stdout();
  return Started{std::move(*child), Output(std::move(out))};
}

// An instance that is alive but does not answer in time (stopped here; under load it is only
// slow) keeps its socket: a later start neither serves nor opens a second window, says that it
// was not answered, and the request reaches the instance once it runs again. Catches: a live
// instance's socket taken over, two windows.
TEST_F(SingleInstanceTest, ALiveInstanceThatIsSlowToAnswerKeepsItsSocket) {
  Started first = start_elsewhere(socket_);
  ASSERT_TRUE(first.output.wait_for("serving")) << first.output.all();
  const Entry before = entry_at(socket_);
  ASSERT_EQ(::kill(first.child.pid(), SIGSTOP), 0);

  Started later = start_elsewhere_with(socket_, {std::chrono::milliseconds(100),
                                                 std::chrono::milliseconds(300),
                                                 std::chrono::milliseconds(2000)});
  const auto status = ends_serving(later.child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 1);
  EXPECT_EQ(later.output.count("unanswered"), 1) << later.output.all();
  EXPECT_EQ(entry_at(socket_), before) << "the socket of the live instance was replaced";

  ASSERT_EQ(::kill(first.child.pid(), SIGCONT), 0);
  EXPECT_TRUE(first.output.wait_for("activated")) << first.output.all();
  // Answering again, it is handed over to as before.
  Started next = start_elsewhere(socket_);
  EXPECT_TRUE(next.output.wait_for("handed-over")) << next.output.all();
  (void)ends_serving(next.child);
  EXPECT_TRUE(first.child.kill_group().has_value());
  EXPECT_TRUE(first.child.wait().has_value());
}

// A start that does not get its turn within the limit (another start holds the lock, stopped or
// stuck) goes on alone and says why, instead of waiting without end.
TEST_F(SingleInstanceTest, AStartWaitsForItsTurnOnlySoLong) {
  fs::path lock_path = socket_;
  lock_path += ".lock";
  const UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  Started later = start_elsewhere_with(socket_, {std::chrono::milliseconds(400),
                                                 std::chrono::milliseconds(5000),
                                                 std::chrono::milliseconds(300)});
  const auto status = ends_serving(later.child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
  EXPECT_TRUE(later.output.wait_for_mention("another start has held " + lock_path.native() +
                                            " for more than 0.3 s"))
      << later.output.all();
  EXPECT_FALSE(entry_at(socket_).exists);
}

// Where the socket goes. It must be absolute and short enough for a local socket's name, in a
// folder only this user can write to, whatever TMPDIR says. Catches: "Name error" and two windows
// with a relative or long TMPDIR, a socket in a folder of another user's, a socket in a folder
// only this process looks at.
TEST(SocketPathTest, IsAbsoluteShortAndInAFolderOnlyTheUserCanWriteTo) {
  kadr_test::CleanEnvironment env;
  const std::string own = "kadron-" + std::to_string(::getuid());
  kadr_test::TempDir runtime;
  kadr_test::TempDir open_runtime;
  ::chmod(open_runtime.path().c_str(), 0755);
  const fs::path long_tmp =
      env.tmp() / "a-temporary-folder-with-a-long-name-as-some-sandboxes-give-it-0123456789";
  fs::create_directory(long_tmp);
  ::chmod(long_tmp.c_str(), 0700);
  const fs::path held_tmp = env.tmp() / "held";
  fs::create_directory(held_tmp);
  kadr_test::write_file(kadr_test::private_temp_in(held_tmp), "not a folder");
  // On macOS no runtime folder is read: the base beside a refused or long temporary folder is the
  // per-user temporary folder, always there and closed.
  const fs::path per_user = kadr_test::per_user_base(runtime.path()) / own;
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> tmpdir;
    // The folder expected on Linux, or empty when the start must go on alone; then on macOS.
    fs::path folder;
    fs::path folder_on_macos;
  };
  const Case cases[] = {
      {"the runtime folder", runtime.path().native(), env.tmp().native(), runtime / "kadron",
       env.own_tmp()},
      {"a runtime folder others may enter is not used", open_runtime.path().native(),
       env.tmp().native(), env.own_tmp(), env.own_tmp()},
      {"no runtime folder: the private temporary folder", std::nullopt, env.tmp().native(),
       env.own_tmp(), env.own_tmp()},
      {"a long TMPDIR: the private folder in /tmp", std::nullopt, long_tmp.native(),
       fs::path("/tmp") / own, per_user},
      {"a relative TMPDIR: taken by its absolute path", std::nullopt, "relative", env.own_tmp(),
       env.own_tmp()},
      {"a usual folder held by something else, but a runtime folder",
       runtime.path().native(), held_tmp.native(), runtime / "kadron", per_user},
      {"a usual folder held by something else and no runtime folder", std::nullopt,
       held_tmp.native(), fs::path(), per_user},
  };
  const fs::path before = fs::current_path();
  fs::create_directory(env.tmp() / "cwd");
  fs::create_directory_symlink(env.tmp(), env.tmp() / "cwd/relative");
  fs::current_path(env.tmp() / "cwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime_dir);
    ScopedEnv tmpdir_env("TMPDIR", c.tmpdir);
    const auto path = SingleInstance::default_socket_path();
#if defined(__APPLE__)
    const fs::path& folder = c.folder_on_macos;
#else
    const fs::path& folder = c.folder;
#endif
    if (folder.empty()) {
      ASSERT_FALSE(path.has_value()) << *path;
      EXPECT_TRUE(path.error().contains("the usual temporary folder cannot be used"))
          << path.error().toStdString();
      continue;
    }
    ASSERT_TRUE(path.has_value()) << path.error().toStdString();
    EXPECT_EQ(*path, folder / "kadron.socket");
    EXPECT_TRUE(path->is_absolute());
    EXPECT_LT(path->native().size(), 104u);
    // It can be listened on, and a second claim hands over to it.
    auto first = SingleInstance::claim(*path);
    ASSERT_TRUE(first.has_value()) << first.error().toStdString();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::Serving);
    Started later = start_elsewhere(*path);
    EXPECT_TRUE(later.output.wait_for("handed-over")) << later.output.all();
    (void)ends_serving(later.child);
  }
  fs::current_path(before);
}

// A later start's link reaches the serving instance's handler, checked again there, and the start
// learns whether it was taken; a link that comes while the window is still being built is kept
// and answered once the handler is set. Catches: a link lost or taken twice, a start that reports
// success for a refused link, a link the rule refuses handed to the window by any process of the
// user's.
TEST_F(SingleInstanceTest, ALaterStartsLinkReachesTheWindowWhichSaysWhetherItTookIt) {
  auto claimed = SingleInstance::claim(socket_);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().toStdString();
  SingleInstance& first = **claimed;

  // Before the handler is set: kept, and answered when it is.
  Started early = [&] {
    ScopedEnv link("KADR_TEST_LINK", "  https://video.example/early\n");
    return start_elsewhere(socket_);
  }();
  std::vector<std::optional<std::string>> received;
  bool take = true;
  // Time for its request to arrive while nothing handles it yet.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
       std::chrono::steady_clock::now() < until;) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first.set_request_handler([&](const std::optional<std::string>& link) {
    received.push_back(link);
    return take;
  });
  EXPECT_TRUE(early.output.wait_for("handed-over")) << early.output.all();

  struct Case {
    const char* what;
    std::optional<std::string> link;
    bool taken;
    const char* said;
  };
  const Case cases[] = {
      {"taken", "https://video.example/1", true, "handed-over"},
      {"refused: a download runs", "https://video.example/2", false, "refused"},
      {"no link: only forward", std::nullopt, false, "handed-over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take = c.taken;
    ScopedEnv link("KADR_TEST_LINK", c.link);
    Started later = start_elsewhere(socket_);
    EXPECT_TRUE(later.output.wait_for(c.said)) << later.output.all();
    const auto status = ends_serving(later.child);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), std::string_view(c.said) == "refused" ? 1 : 0);
  }
  EXPECT_EQ(received, (std::vector<std::optional<std::string>>{
                          "https://video.example/early", "https://video.example/1",
                          "https://video.example/2", std::nullopt}));

  // A peer of this user's that sends what the rule refuses, or too long a line, gets no answer
  // and reaches nothing.
  for (const std::string& raw :
       {std::string("open file:///etc/passwd\n"), std::string("open \n"),
        "open https://video.example/" + std::string(SingleInstance::kLinkLimit + 100, 'a') + "\n"}) {
    QLocalSocket peer;
    peer.connectToServer(QString::fromStdString(socket_.native()));
    ASSERT_TRUE(peer.waitForConnected(5000));
    peer.write(raw.data(), static_cast<qint64>(raw.size()));
    (void)peer.waitForBytesWritten(5000);
    EXPECT_TRUE(kadr_test::eventually([&] {
      QCoreApplication::processEvents();
      return peer.state() == QLocalSocket::UnconnectedState;
    }));
    EXPECT_EQ(peer.readAll(), QByteArray());
  }
  EXPECT_EQ(received.size(), 4u);
}

// The real application, offscreen in a clean environment. It writes "first-frame" once its window
// has painted and "activated" each time a later start hands over to it.
class ApplicationTest : public testing::Test {
 protected:
  Started start_application(const std::vector<std::string>& arguments = {}) {
    auto child = Child::spawn(KADR_APP_PATH, arguments,
                              {download::StdinMode::Empty, download::OutputMode::Discard,
                               download::OutputMode::Pipe});
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().text();
      std::abort();
    }
    UniqueFd err = child->take_stderr();
    return Started{std::move(*child), Output(std::move(err))};
  }

  // A start while `running` has its window: ends with 0 without a window, and `running` comes
  // forward.
  void expect_hand_over_to(Started& running, int times) {
    const auto log = env_.own_tmp() / fs::path(host::texts::kLogFileName);
    const bool log_before = fs::exists(log);
    const auto started = std::chrono::steady_clock::now();
    Started later = start_application();
    const auto status = kadr_test::wait_guarded(later.child);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                started);
    std::printf("the start that handed over took %.0f ms\n", took.count());
    EXPECT_EQ(status.code(), 0) << later.output.all();
    EXPECT_EQ(later.output.count("first-frame"), 0) << later.output.all();
    EXPECT_EQ(fs::exists(log), log_before);
    EXPECT_TRUE(running.output.wait_for("activated", times)) << running.output.all();
  }

  kadr_test::CleanEnvironment env_;
  ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  ScopedEnv first_frame_{"KADR_REPORT_FIRST_FRAME", "1"};
  ScopedEnv activation_{"KADR_REPORT_ACTIVATION", "1"};
};

// Catches, in the built program: a second window, a second start that truncates the first one's
// download log, no window after the first one crashed, and a socket left after a quit like at logout.
TEST_F(ApplicationTest, ASecondStartHandsOverAndAStartAfterACrashServes) {
  Started first = start_application();
  ASSERT_TRUE(first.output.wait_for("first-frame")) << first.output.all();
  expect_hand_over_to(first, 1);
  expect_hand_over_to(first, 2);

  ASSERT_TRUE(first.child.kill_group().has_value());
  ASSERT_TRUE(first.child.wait().has_value());
  const fs::path socket = env_.own_tmp() / "kadron.socket";
  ASSERT_EQ(entry_at(socket).type, S_IFSOCK);

  Started next = start_application();
  ASSERT_TRUE(next.output.wait_for("first-frame")) << next.output.all();
  const auto running = next.child.try_wait();
  ASSERT_TRUE(running.has_value() && !running->has_value());
  expect_hand_over_to(next, 1);

  // Quit like at logout: the socket goes with it.
  ASSERT_EQ(::kill(next.child.pid(), SIGTERM), 0);
  EXPECT_EQ(kadr_test::wait_guarded(next.child).code(), 0);
  EXPECT_FALSE(entry_at(socket).exists);
}

// Catches: a start that gives up, or deletes the file, when something else holds the socket's name.
TEST_F(ApplicationTest, SomethingElseAtTheSocketNeitherStopsTheStartNorIsTouched) {
  const fs::path socket = kadr_test::make_private_temp_in(env_.tmp()) / "kadron.socket";
  kadr_test::write_file(socket, "not a socket\n");
  Started alone = start_application();
  ASSERT_TRUE(alone.output.wait_for("first-frame")) << alone.output.all();
  // It says why on standard error.
  EXPECT_TRUE(alone.output.wait_for_mention(socket.native()));
  EXPECT_EQ(kadr_test::read_file(socket), "not a socket\n");
  ASSERT_EQ(::kill(alone.child.pid(), SIGTERM), 0);
  EXPECT_EQ(kadr_test::wait_guarded(alone.child).code(), 0);
  EXPECT_EQ(kadr_test::read_file(socket), "not a socket\n");
}

// `kadron LINK` takes a link by the same rule as `kadron-cli LINK` (the terminal's half of the table
// is in cli_test): a later start hands the window here just the cleaned link, or is refused with
// status 2 and hands over nothing.
TEST_F(ApplicationTest, AGivenLinkIsTakenAsTheTerminalTakesIt) {
  auto claimed = SingleInstance::claim(*SingleInstance::default_socket_path());
  ASSERT_TRUE(claimed.has_value()) << claimed.error().toStdString();
  ASSERT_EQ((*claimed)->role(), SingleInstance::Role::Serving);
  std::vector<std::optional<std::string>> received;
  (*claimed)->set_request_handler([&](const std::optional<std::string>& link) {
    received.push_back(link);
    return true;
  });
  for (const auto& c : kadr_test::given_link_cases()) {
    SCOPED_TRACE(c.what);
    received.clear();
    Started start = start_application({c.argument});
    const auto status = ends_serving(start.child);
    ASSERT_TRUE(status.has_value());
    if (c.taken) {
      EXPECT_EQ(status->code(), 0) << start.output.all();
      EXPECT_EQ(received, std::vector<std::optional<std::string>>{c.taken});
      continue;
    }
    EXPECT_EQ(status->code(), 2);
    EXPECT_NE(start.output.all().find(c.too_long ? "Ссылка слишком длинная: больше 64 КБ"
                                                 : "kadron [ССЫЛКА]"),
              std::string::npos)
        << start.output.all();
    EXPECT_TRUE(received.empty());
  }
}

// --start <socket> [<answer ms> <busy ms> <turn ms>]: a start in a process of its own for the
// cases above.
int start(const char* socket, char** limits) {
  InstanceLimits given;
  if (limits != nullptr) {
    given = {std::chrono::milliseconds(std::atoi(limits[0])),
             std::chrono::milliseconds(std::atoi(limits[1])),
             std::chrono::milliseconds(std::atoi(limits[2]))};
  }
  const char* link = std::getenv("KADR_TEST_LINK");
  auto claimed = SingleInstance::claim(
      socket, given, link != nullptr ? std::optional<std::string>(link) : std::nullopt);
  if (!claimed) {
    std::printf("alone: %s\n", claimed.error().toLocal8Bit().constData());
    return 3;
  }
  if ((*claimed)->role() == SingleInstance::Role::HandedOver) {
    std::printf("handed-over\n");
    return 0;
  }
  if ((*claimed)->role() == SingleInstance::Role::Unanswered) {
    std::printf("unanswered\n");
    return 1;
  }
  if ((*claimed)->role() == SingleInstance::Role::Refused) {
    std::printf("refused\n");
    return 1;
  }
  (*claimed)->set_activation_handler([] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  std::printf("serving\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

}  // namespace
}  // namespace kadr::shell

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc >= 3 && std::string_view(argv[1]) == "--start") {
    return kadr::shell::start(argv[2], argc == 6 ? argv + 3 : nullptr);
  }
  kadr::shell::self_path = std::filesystem::absolute(argv[0]).native();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
