#include "download/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {

void PrintTo(const SystemError& error, std::ostream* os) { *os << error.text(); }
void PrintTo(const ExitStatus& status, std::ostream* os) {
  *os << (status.signaled ? "signal " : "exit code ") << status.value;
}

namespace {

using namespace std::chrono_literals;
using kadr_test::ends_eventually;
using kadr_test::kHangGuard;
using kadr_test::ScopedEnv;
using kadr_test::TempDir;

const SpawnOptions kPipedOutputs{.stdin_mode = StdinMode::Empty,
                                 .stdout_mode = OutputMode::Pipe,
                                 .stderr_mode = OutputMode::Pipe};

Child spawn_sh(const std::string& script, const SpawnOptions& options = kPipedOutputs) {
  auto child = Child::spawn("/bin/sh", {"-c", script}, options);
  if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().text());
  return std::move(*child);
}

// Reads one line (without its line feed), or everything up to end of stream when `one_line` is
// false. Fails the test instead of hanging.
std::string read_from(int fd, bool one_line) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, 100);
    if (ready == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no end of stream in time; read so far: " << text;
        return text;
      }
      continue;
    }
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    if (one_line && c == '\n') return text;
    text.push_back(c);
  }
}

// Whether `pid` is no child of ours any more: someone has reaped it.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// ---- starting ----

struct SpawnFailureCase {
  const char* name;
  std::string program;  // relative to the temporary folder when it starts with "./"
  bool folder_on_path;  // the temporary folder is the whole PATH
  int error;
};

void PrintTo(const SpawnFailureCase& c, std::ostream* os) { *os << c.name; }

class SpawnFailureTest : public testing::TestWithParam<SpawnFailureCase> {
 protected:
  void SetUp() override {
    kadr_test::write_file(dir_ / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod((dir_ / "not-executable").c_str(), 0644);
    std::filesystem::create_directory(dir_ / "a-folder");
  }
  TempDir dir_;
};

TEST_P(SpawnFailureTest, ReportsTheSystemError) {
  const auto& c = GetParam();
  std::optional<ScopedEnv> path;
  if (c.folder_on_path) path.emplace("PATH", dir_.path().string());
  const std::string program =
      c.program.starts_with("./") ? (dir_ / c.program.substr(2)).string() : c.program;

  auto child = Child::spawn(program, {}, kPipedOutputs);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), SystemError::from_errno(c.error));
  EXPECT_EQ(child.error().is_not_found(), c.error == ENOENT);

  auto run = run_captured(program, {}, 5s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, CaptureFailure::SpawnFailed);
  EXPECT_EQ(run.error().cause, SystemError::from_errno(c.error));
}

// Root may not run a file without execute permission either, so EACCES holds for everyone.
INSTANTIATE_TEST_SUITE_P(
    Programs, SpawnFailureTest,
    testing::Values(SpawnFailureCase{"MissingByPath", "./missing", false, ENOENT},
                    SpawnFailureCase{"MissingFolderInPath", "./no-folder/program", false, ENOENT},
                    SpawnFailureCase{"MissingOnPath", "kadr-no-such-program", true, ENOENT},
                    SpawnFailureCase{"NotExecutableByPath", "./not-executable", false, EACCES},
                    SpawnFailureCase{"NotExecutableOnPath", "not-executable", true, EACCES},
                    SpawnFailureCase{"FolderByPath", "./a-folder", false, EACCES},
                    SpawnFailureCase{"NulInTheProgram", std::string("/bin/sh\0x", 9), false,
                                     EINVAL}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpawnTest, FindsProgramsOnPath) {
  const kadr_test::FakePrograms dir(kadr_test::FakePrograms::Search::BeforeSystemBins);
  dir.add("kadr-probe", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n");

  auto run = run_captured("kadr-probe", {"one", "two words", ""}, 10s);
  ASSERT_TRUE(run.has_value()) << run.error().cause.text();
  // Arguments arrive one by one, untouched by any shell.
  EXPECT_EQ(run->stdout_text, (dir / "kadr-probe").string() + "|one|two words||");
}

// ---- how children end ----

struct ExitCase {
  const char* name;
  std::string script;
  ExitStatus status;
  int code;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatusTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatusTest, TellsExitCodeFromSignal) {
  auto child = spawn_sh(GetParam().script);
  auto status = child.wait();
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, GetParam().status);
  EXPECT_EQ(status->code(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExitStatusTest,
    testing::Values(ExitCase{"Success", "exit 0", {false, 0}, 0},
                    ExitCase{"Failure", "exit 3", {false, 3}, 3},
                    ExitCase{"DownloadLimit", "exit 101", {false, 101}, 101},
                    ExitCase{"HighCode", "exit 255", {false, 255}, 255},
                    ExitCase{"Killed", "kill -KILL $$", {true, SIGKILL}, -1},
                    ExitCase{"Terminated", "kill -TERM $$", {true, SIGTERM}, -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpawnTest, AnArgumentWithNulIsRefusedNotCut) {
  // "/tmp" would be all the child saw of "/tmp\0/x".
  auto child = Child::spawn("/bin/echo", {std::string("/tmp\0/x", 7)}, kPipedOutputs);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), SystemError::from_errno(EINVAL));
}

TEST(WaitTest, SecondWaitHasNothingToWaitFor) {
  auto child = spawn_sh("exit 0");
  ASSERT_TRUE(child.wait().has_value());
  EXPECT_EQ(child.pid(), -1);
  auto again = child.wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SystemError::from_errno(ECHILD));
  EXPECT_FALSE(child.kill_group().has_value());
}

TEST(WaitTest, TryWaitReportsRunningThenEnded) {
  auto running = spawn_sh("exec sleep 60");
  auto still = running.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(running.kill_group().has_value());
  EXPECT_EQ(kadr_test::wait_guarded(running), (ExitStatus{true, SIGKILL}));

  auto quick = spawn_sh("exit 7");
  EXPECT_EQ(kadr_test::wait_guarded(quick), (ExitStatus{false, 7}));
}

// ---- what the child inherits ----

// The child starts with default dispositions and an empty mask whatever this process has set up.
TEST(SignalHygieneTest, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  const std::pair<const char*, int> signals[] = {
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"INT", SIGINT}, {"PIPE", SIGPIPE}};
  for (const auto& [name, number] : signals) {
    auto child = spawn_sh(std::string("kill -") + name + " $$; exit 0");
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, number})) << "SIG" << name;
  }

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

std::set<int> open_descriptors(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  for (std::string name; in >> name;) fds.insert(std::stoi(name));
  return fds;
}

TEST(DescriptorTest, ChildSeesOnlyItsStandardStreams) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to list descriptors";
  // Another child with live pipes, as while a probe runs next to the download.
  auto neighbour = spawn_sh("exec sleep 60");
  const UniqueFd neighbour_out = neighbour.take_stdout();
  const UniqueFd neighbour_err = neighbour.take_stderr();

  // A descriptor some library of ours opened without close-on-exec.
  const UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  const std::set<int> expected = {0, 1, 2};

  auto child = spawn_sh("ls /proc/$$/fd");
  UniqueFd out = child.take_stdout();
  const std::string listing = read_from(out.get(), false);
  ASSERT_EQ(child.wait().value_or(ExitStatus{}), (ExitStatus{false, 0}));
  const std::set<int> seen = open_descriptors(listing);
  EXPECT_EQ(seen, expected) << listing;
  EXPECT_FALSE(seen.contains(neighbour_out.get()));
  EXPECT_FALSE(seen.contains(neighbour_err.get()));
  EXPECT_FALSE(seen.contains(leaky.get()));
}

// Runs `cat` with this process's standard input replaced by a pipe that holds "from parent".
std::string cat_with_stdin(StdinMode mode) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Neither end may reach the child except as its standard input.
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);
  if (::write(write_end.get(), "from parent", 11) != 11) throw std::runtime_error("write");
  write_end.reset();

  UniqueFd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ::dup2(read_end.get(), STDIN_FILENO);
  auto child = Child::spawn(
      "cat", {},
      SpawnOptions{.stdin_mode = mode, .stdout_mode = OutputMode::Pipe,
                   .stderr_mode = OutputMode::Discard});
  if (saved.valid()) {
    ::dup2(saved.get(), STDIN_FILENO);
  } else {
    ::close(STDIN_FILENO);
  }
  if (!child) throw std::runtime_error("cannot start cat");
  UniqueFd out = child->take_stdout();
  const std::string text = read_from(out.get(), false);
  (void)child->wait();
  return text;
}

TEST(StdinTest, EmptyGivesEndOfStreamAndInheritPassesOurs) {
  EXPECT_EQ(cat_with_stdin(StdinMode::Empty), "");
  EXPECT_EQ(cat_with_stdin(StdinMode::Inherit), "from parent");
}

TEST(OutputModeTest, DiscardedOutputCanBeWrittenAndHasNoPipe) {
  auto child = spawn_sh("echo out || exit 8; echo err >&2 || exit 9",
                        SpawnOptions{.stdin_mode = StdinMode::Empty,
                                     .stdout_mode = OutputMode::Discard,
                                     .stderr_mode = OutputMode::Discard});
  EXPECT_FALSE(child.take_stdout().valid());
  EXPECT_FALSE(child.take_stderr().valid());
  EXPECT_EQ(child.wait().value_or(ExitStatus{true, 0}), (ExitStatus{false, 0}));
}

TEST(OutputModeTest, PipesCanBeTakenOnce) {
  auto child = spawn_sh("exit 0");
  EXPECT_TRUE(child.take_stdout().valid());
  EXPECT_FALSE(child.take_stdout().valid());
  EXPECT_TRUE(child.take_stderr().valid());
  EXPECT_FALSE(child.take_stderr().valid());
}

// ---- killing and reaping ----

// The child starts a helper in the background, prints the helper's pid and waits for it.
// The helper would outlive every guard of the test by far.
constexpr const char* kWithHelper = "sleep 600 & echo $!; wait";

enum class EndBy { KillGroupAndWait, Destructor };

void PrintTo(EndBy way, std::ostream* os) {
  *os << (way == EndBy::Destructor ? "destructor" : "kill_group and wait");
}

class GroupKillTest : public testing::TestWithParam<EndBy> {};

TEST_P(GroupKillTest, HelperDiesWithTheChild) {
  std::optional<Child> child = spawn_sh(kWithHelper);
  const pid_t pid = child->pid();
  UniqueFd out = child->take_stdout();
  const std::string helper_text = read_from(out.get(), true);
  ASSERT_FALSE(helper_text.empty());
  const pid_t helper = std::stoi(helper_text);

  if (GetParam() == EndBy::KillGroupAndWait) {
    ASSERT_TRUE(child->kill_group().has_value());
    EXPECT_EQ(child->wait().value_or(ExitStatus{}), (ExitStatus{true, SIGKILL}));
  }
  child.reset();
  EXPECT_TRUE(reaped(pid));
  // The helper holds the pipe too: end of stream means it is gone as well.
  EXPECT_EQ(read_from(out.get(), false), "");
  if (!ends_eventually(helper)) {
    ADD_FAILURE() << "helper " << helper << " still runs";
    ::kill(helper, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, GroupKillTest,
                         testing::Values(EndBy::KillGroupAndWait, EndBy::Destructor),
                         [](const auto& param_info) {
                           return param_info.param == EndBy::Destructor ? "Destructor"
                                                                  : "KillGroupAndWait";
                         });

TEST(ReapTest, MoveAssignmentEndsTheChildItReplaces) {
  Child first = spawn_sh("exec sleep 60");
  const pid_t first_pid = first.pid();
  Child second = spawn_sh("exit 5");
  const pid_t second_pid = second.pid();

  first = std::move(second);
  EXPECT_TRUE(reaped(first_pid));
  EXPECT_EQ(second.pid(), -1);  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(first.pid(), second_pid);
  EXPECT_EQ(first.wait().value_or(ExitStatus{}), (ExitStatus{false, 5}));
}

TEST(ReapTest, BackgroundReapingLeavesNoZombie) {
  Child child = spawn_sh("sleep 0.2");
  const pid_t pid = child.pid();
  child.reap_in_background();
  EXPECT_EQ(child.pid(), -1);
  EXPECT_FALSE(child.take_stdout().valid());
  // A zombie still answers kill(pid, 0); only a reaped child is gone.
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// ---- a group that ends with us ----

const SpawnOptions kGuarded{.stdin_mode = StdinMode::Empty,
                            .stdout_mode = OutputMode::Discard,
                            .stderr_mode = OutputMode::Discard,
                            .group_ends_with_us = true};

// Whether any process, a zombie included, is still in the group.
bool group_has_members(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

// The guard is a copy of this process: a descriptor of ours it kept open would hold a pipe's
// writing end, and its reader would never see the end of the stream.
TEST(GroupGuardTest, KeepsNoDescriptorOfOurs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Child child = spawn_sh("exec sleep 60", kGuarded);
  write_end.reset();
  EXPECT_EQ(read_from(read_end.get(), false), "");
}

// However the child is reaped, its guard goes with it at once and leaves nothing in the group.
struct GuardEndCase {
  const char* name;
  const char* script;
  void (*end)(std::optional<Child>& child);
};

void PrintTo(const GuardEndCase& c, std::ostream* os) { *os << c.name; }

class GroupGuardEndTest : public testing::TestWithParam<GuardEndCase> {};

TEST_P(GroupGuardEndTest, NothingIsLeftInTheGroup) {
  std::optional<Child> child = spawn_sh(GetParam().script, kGuarded);
  const pid_t group = child->pid();
  GetParam().end(child);
  EXPECT_TRUE(kadr_test::eventually([&] { return !group_has_members(group); }))
      << "a member of the group, the guard or a zombie, is left";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GroupGuardEndTest,
    testing::Values(
        GuardEndCase{"WaitedForAfterItsExit", "exit 3",
                     [](std::optional<Child>& c) {
                       EXPECT_EQ(c->wait().value_or(ExitStatus{}), (ExitStatus{false, 3}));
                     }},
        GuardEndCase{"KilledAndWaitedFor", "exec sleep 60",
                     [](std::optional<Child>& c) {
                       ASSERT_TRUE(c->kill_group().has_value());
                       EXPECT_EQ(c->wait().value_or(ExitStatus{}), (ExitStatus{true, SIGKILL}));
                     }},
        GuardEndCase{"Destroyed", "exec sleep 60", [](std::optional<Child>& c) { c.reset(); }},
        GuardEndCase{"TriedUntilEnded", "exit 0",
                     [](std::optional<Child>& c) {
                       EXPECT_TRUE(kadr_test::eventually([&] {
                         const auto status = c->try_wait();
                         return !status || status->has_value();
                       }));
                     }},
        GuardEndCase{"ReapedInTheBackground", "sleep 0.2",
                     [](std::optional<Child>& c) { c->reap_in_background(); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- captured runs ----

TEST(RunCapturedTest, CapturesBothStreamsAsRawBytes) {
  auto run = run_captured("/bin/sh", {"-c", R"(printf 'out\377\n'; printf 'err\r\n' >&2; exit 4)"},
                          10s);
  ASSERT_TRUE(run.has_value()) << run.error().cause.text();
  EXPECT_EQ(run->stdout_text, "out\xff\n");
  EXPECT_EQ(run->stderr_text, "err\r\n");
  EXPECT_EQ(run->status, (ExitStatus{false, 4}));
}

TEST(RunCapturedTest, StandardInputIsEmpty) {
  auto run = run_captured("/bin/sh", {"-c", "cat; echo done"}, 10s);
  ASSERT_TRUE(run.has_value()) << run.error().cause.text();
  EXPECT_EQ(run->stdout_text, "done\n");
}

std::string flood_script(std::size_t size) {
  const std::string count = std::to_string(size);
  return "head -c " + count + " /dev/zero | tr '\\0' e >&2 & head -c " + count +
         " /dev/zero | tr '\\0' o; wait";
}

// Each writer blocks on its full pipe until it is read; reading one stream to its end first
// would wait forever, since the other writer holds both pipes open.
TEST(RunCapturedTest, BothPipesFloodedAtOnce) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const std::string script = flood_script(kSize);
  auto run = run_captured("/bin/sh", {"-c", script}, kHangGuard);
  ASSERT_TRUE(run.has_value()) << static_cast<int>(run.error().kind);
  EXPECT_EQ(run->status, (ExitStatus{false, 0}));
  EXPECT_EQ(run->stdout_text, std::string(kSize, 'o'));
  EXPECT_EQ(run->stderr_text, std::string(kSize, 'e'));
}

struct HangCase {
  const char* name;
  std::string script;  // writes the pids to watch into the file named by $1
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class RunCapturedTimeoutTest : public testing::TestWithParam<HangCase> {};

TEST_P(RunCapturedTimeoutTest, KillsTheGroupAtTheLimit) {
  TempDir dir;
  const auto pid_file = dir / "pids";
  // The limit is what is tested; but a shell ended by it before it wrote its pids leaves nothing
  // to watch, so then again with twice the limit, as a loaded machine may need.
  std::string written;
  for (auto limit = std::chrono::milliseconds(300); written.empty(); limit *= 2) {
    ASSERT_LE(limit, kHangGuard) << "the shell never wrote its pids";
    std::filesystem::remove(pid_file);
    auto run = run_captured("/bin/sh", {"-c", GetParam().script, "sh", pid_file.string()}, limit);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, CaptureFailure::TimedOut);
    if (std::filesystem::exists(pid_file)) written = kadr_test::read_file(pid_file);
  }

  std::istringstream pids(written);
  int watched = 0;
  for (pid_t pid = 0; pids >> pid; ++watched) {
    if (!ends_eventually(pid)) {
      ADD_FAILURE() << pid << " still runs";
      ::kill(pid, SIGKILL);
    }
  }
  EXPECT_GT(watched, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, RunCapturedTimeoutTest,
    testing::Values(
        HangCase{"Sleeps", "echo $$ > \"$1\"; exec sleep 600"},
        HangCase{"ClosesItsOutputsThenSleeps",
                 "echo $$ > \"$1\"; exec >/dev/null 2>&1; exec sleep 600"},
        HangCase{"HelperHoldsThePipes", "sleep 600 & echo $! > \"$1\"; exit 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace download
