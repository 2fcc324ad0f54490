#include "download/job.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/process.hpp"
#include "download/provisioning.hpp"
#include "download/text.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/processes.hpp"

namespace download {

// Readable failure output for update sequences.
void PrintTo(const DownloadUpdate& u, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, update::Status>) {
          *os << "Status(" << v.text << ")";
        } else if constexpr (std::is_same_v<T, update::Progress>) {
          *os << "Progress(" << v.percent << ", " << v.eta_seconds << ", " << v.speed_bytes << ")";
        } else if constexpr (std::is_same_v<T, update::Output>) {
          *os << (v.line.stream == OutputStream::Stdout ? "Out(" : "Err(") << v.line.text << ")";
        } else {
          *os << "Exited(" << v.code << ")";
        }
      },
      u);
}

namespace {

using kadr_test::ScopedEnv;
using testing::ElementsAre;
using testing::ElementsAreArray;
namespace fs = std::filesystem;

DownloadUpdate out(std::string text) {
  return update::Output{OutputLine{std::move(text), OutputStream::Stdout}};
}
DownloadUpdate err(std::string text) {
  return update::Output{OutputLine{std::move(text), OutputStream::Stderr}};
}
DownloadUpdate st(std::string_view text) { return update::Status{text}; }
DownloadUpdate progress(double percent, double eta, double speed) {
  return update::Progress{percent, eta, speed};
}
DownloadUpdate exited(int code) { return update::Exited{code}; }

// Each run in a clean environment; the fake downloader notes its arguments and its process id in
// the temporary folder.
class JobTest : public testing::Test {
 protected:
  std::vector<DownloadUpdate> run(std::string_view url = "https://video.example/watch?v=1") {
    updates_.clear();
    reports_off_the_callers_thread_ = 0;
    const std::thread::id caller = std::this_thread::get_id();
    result_ = download_blocking_with_controller(url, controller_, [this, caller](DownloadUpdate u) {
      if (std::this_thread::get_id() != caller) ++reports_off_the_callers_thread_;
      updates_.push_back(std::move(u));
    });
    return updates_;
  }

  fs::path downloads() const { return env_.home() / "Downloads"; }
  std::string binary() const { return (env_.own_tmp() / "kadr-yt-dlp").native(); }
  std::vector<DownloadUpdate> diagnostics() const {
    return {out("[binary] using embedded yt-dlp " + binary()), out("[network] no proxy detected"),
            out("[network] impersonating chrome"),
            out("[auth] automatic browser cookies skipped: no supported JavaScript runtime "
                "detected"),
            out("[runtime] no JavaScript runtime detected")};
  }
  std::vector<std::string> recorded_args() const {
    std::ifstream in(args_file_);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  kadr_test::CleanEnvironment env_;
  fs::path args_file_ = env_.tmp() / "args";
  fs::path pid_file_ = env_.tmp() / "pid";
  ScopedEnv env_args_{"FAKE_ARGS_FILE", args_file_.native()};
  ScopedEnv env_pid_{"FAKE_PID_FILE", pid_file_.native()};
  ScopedEnv env_actions_{"FAKE_ACTIONS", ""};
  DownloadController controller_ = DownloadController::create();
  std::vector<DownloadUpdate> updates_;
  // A report from a thread of the job's own could still come after the call has returned.
  std::atomic<int> reports_off_the_callers_thread_ = 0;
  std::expected<fs::path, DownloadError> result_ = std::unexpected(DownloadError(error::EmptyUrl{}));
};

TEST_F(JobTest, ABlankLinkIsRefusedBeforeAnythingHappens) {
  EXPECT_THAT(run(" \t\u3000 "), ElementsAre());
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::EmptyUrl>());
  EXPECT_FALSE(fs::exists(env_.own_tmp() / "kadr-yt-dlp"));
}

TEST_F(JobTest, ASuccessfulRunReportsEverythingInOrderAndReturnsTheSavedFile) {
  ScopedEnv actions("FAKE_ACTIONS",
                    "out [youtube] abc: Downloading webpage\n"
                    "err   WARNING: something  \n"
                    "out 100|NA|NA|NA|NA|1\n"            // progress without metrics: dropped
                    "out 1048576|10485760|NA|NA|NA|2.0\n"
                    "out 524288|10485760|NA|NA|NA|4\n"   // lower percent: the higher one stays
                    "out 500|NA|2000|NA|NA|1\n"
                    "out    \n"                           // blank: dropped
                    "out 0|NA|NA|3|10|6\n"
                    "file Video.mp4 data\n"
                    "out [download] done\n"
                    "exit 0");
  const auto updates = run();
  std::vector<DownloadUpdate> expected = diagnostics();
  const std::vector<DownloadUpdate> rest = {
      st(status::kStarting),
      st(status::kFetchingInfo),
      out("[youtube] abc: Downloading webpage"),
      st(status::kDownloading),
      progress(10, 18, 524288),
      progress(10, 76, 131072),
      progress(25, 3, 500),
      progress(30, 14, 0),
      out("[download] done"),
      st(status::kFinishing),
      exited(0),
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  // The error stream's line may arrive anywhere between the start and the end, since the two
  // streams are read independently; everything else keeps its order.
  std::vector<DownloadUpdate> without_stderr;
  std::ptrdiff_t stderr_at = -1;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (updates[i] == err("WARNING: something")) {
      stderr_at = static_cast<std::ptrdiff_t>(i);
    } else {
      without_stderr.push_back(updates[i]);
    }
  }
  EXPECT_THAT(without_stderr, ElementsAreArray(expected));
  EXPECT_GT(stderr_at, 6) << "after the two stage texts";
  EXPECT_LT(stderr_at, static_cast<std::ptrdiff_t>(updates.size()) - 2) << "before the end";
  ASSERT_TRUE(result_.has_value()) << result_.error().message();
  EXPECT_EQ(*result_, downloads() / "Video.mp4");

  // Nothing can be reported after the call returned: every report came on the caller's thread.
  EXPECT_EQ(reports_off_the_callers_thread_, 0);
}

TEST_F(JobTest, TheLinkReachesTheDownloaderAsReceivedAfterTheEndOfOptions) {
  run("  -https://video.example/x  ");
  const auto args = recorded_args();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "  -https://video.example/x  ");
  EXPECT_THAT(args, testing::Contains(downloads().native()));
}

TEST_F(JobTest, ExitCodes) {
  struct Case {
    const char* actions;
    bool success;
    int code;
    std::optional<std::string> stderr_text;
  };
  const Case cases[] = {
      {"exit 0", true, 0, {}},
      {"err ERROR: stopping after one\nexit 101", true, 101, {}},
      {"exit 1", false, 1, std::nullopt},
      {"err   \nerr \nexit 1", false, 1, std::nullopt},
      {"err ERROR: HTTP Error 404: Not Found\nerr \nerr   second  \nexit 2", false, 2,
       "ERROR: HTTP Error 404: Not Found\n\nsecond"},
  };
  for (const auto& c : cases) {
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    const auto updates = run();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), exited(c.code)) << c.actions;
    if (c.success) {
      // The folder holds no file, so the folder itself is the saved location.
      ASSERT_TRUE(result_.has_value()) << c.actions;
      EXPECT_EQ(*result_, downloads());
    } else {
      ASSERT_FALSE(result_.has_value()) << c.actions;
      const auto* failed = result_.error().get_if<error::ProcessFailed>();
      ASSERT_NE(failed, nullptr) << c.actions;
      EXPECT_EQ(failed->code, c.code);
      EXPECT_EQ(failed->stderr_text, c.stderr_text) << c.actions;
    }
  }
}

// The file the downloader named last is the saved one, even when another file of the folder is
// newer; the newest file counts only when no usable file was named.
TEST_F(JobTest, TheSavedFileIsTheOneTheDownloaderNamed) {
  const fs::path folder = downloads();
  struct Case {
    const char* what;
    std::string actions;
    fs::path expected;
  };
  const Case cases[] = {
      {"named, then a newer file of someone else",
       "dest Video.mp4\nfile Video.mp4 v\nfile zz-newer.txt n\nexit 0", folder / "Video.mp4"},
      {"already downloaded: nothing written, an older file of the folder named",
       "file Earlier.mp4 v\nfile zz-newer.txt n\ndone Earlier.mp4\nexit 101",
       folder / "Earlier.mp4"},
      {"the last name wins (a merge or a move after the first destination)",
       "dest part.f1.mp4\nout [Merger] Merging formats into \"" + folder.native() +
           "/Merged\"x\".mkv\"\nfile Merged\"x\".mkv m\nfile zz-newer.txt n\nexit 0",
       folder / "Merged\"x\".mkv"},
      {"named but never written: the newest file",
       "file older.mp4 o\nfile newest.mp4 n\ndest Missing.mp4\nexit 0", folder / "newest.mp4"},
      {"named outside the folder: the newest file",
       "file newest.mp4 n\nout [download] Destination: /etc/hostname\nexit 0",
       folder / "newest.mp4"},
      {"named on the error stream only: the newest file",
       "file Named.mp4 v\nfile newest.mp4 n\nerr [download] Destination: " + folder.native() +
           "/Named.mp4\nexit 0",
       folder / "newest.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    run();
    ASSERT_TRUE(result_.has_value()) << result_.error().message();
    EXPECT_EQ(*result_, c.expected);
  }
}

// A name in the temporary folder held by someone else costs nothing but a diagnostic line.
TEST_F(JobTest, ATakenTemporaryFolderIsReplacedAndSaidSo) {
  const fs::path usual = env_.own_tmp();
  kadr_test::write_file(usual, "planted");
  ScopedEnv actions("FAKE_ACTIONS", "exit 0");
  const auto updates = run();
  ASSERT_TRUE(result_.has_value()) << result_.error().message();
  ASSERT_FALSE(updates.empty());
  const auto* first = std::get_if<update::Output>(&updates[0]);
  ASSERT_NE(first, nullptr);
  const auto folder = private_temp_dir();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(first->line.text, "[binary] temporary folder " + usual.native() +
                                  ": is not a folder; using " + folder->path.native() +
                                  " for this process");
  EXPECT_EQ(updates[1], out("[binary] using embedded yt-dlp " +
                            (folder->path / "kadr-yt-dlp").native()));
  EXPECT_EQ(kadr_test::read_file(usual), "planted");
}

TEST_F(JobTest, DownloadingIsAnnouncedOnceAndProgressNeverFalls) {
  std::string actions;
  int highest = 0;
  for (int i = 0; i < 300; ++i) {
    const int downloaded = (i * 7919) % 1000;  // jumps up and down
    highest = std::max(highest, downloaded);
    actions += "out " + std::to_string(downloaded) + "|1000|NA|NA|NA|1\n";
  }
  ScopedEnv env("FAKE_ACTIONS", actions);
  const auto updates = run();
  int announced = 0;
  double last = -1;
  int progress_count = 0;
  for (const auto& u : updates) {
    if (u == st(status::kDownloading)) ++announced;
    if (const auto* p = std::get_if<update::Progress>(&u)) {
      EXPECT_GE(p->percent, last);
      last = p->percent;
      ++progress_count;
    }
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(progress_count, 300);
  EXPECT_DOUBLE_EQ(last, highest / 10.0);
}

TEST_F(JobTest, ProgressWithoutMetricsNeverAnnouncesDownloading) {
  ScopedEnv env("FAKE_ACTIONS", "out 100|NA|NA|NA|NA|1\nout 5 NA 1\nout NA|1000|NA|NA|NA|1");
  const auto updates = run();
  EXPECT_THAT(updates, testing::Not(testing::Contains(st(status::kDownloading))));
  EXPECT_THAT(updates, testing::Contains(out("NA|1000|NA|NA|NA|1")));
  EXPECT_THAT(updates, testing::Not(testing::Contains(out("5 NA 1"))));
}

TEST_F(JobTest, InvalidUtf8EndsTheRunWithAReadError) {
  ScopedEnv env("FAKE_ACTIONS", "out first\nsleep 0.2\nrawout bad \\377 line\\n\nout after\npid");
  const auto updates = run();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().message(),
            "Ошибка при чтении вывода yt-dlp: stream did not contain valid UTF-8");
  EXPECT_THAT(updates, testing::Contains(out("first")));
  EXPECT_THAT(updates, testing::Not(testing::Contains(out("after"))));
  EXPECT_THAT(updates, testing::Not(testing::Contains(exited(0))));
  // The child is left to finish but does not stay behind as a zombie.
  const pid_t pid = kadr_test::wait_for_number(pid_file_);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kadr_test::ends_eventually(pid));
}

TEST_F(JobTest, CancellingBeforeAnyOutputEndsQuicklyWithoutExited) {
  ScopedEnv env("FAKE_ACTIONS", "pid\nsleep 30");
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller([this, &cancelled_at] {
    kadr_test::wait_for_number(pid_file_);
    cancelled_at = std::chrono::steady_clock::now();
    controller_.cancel();
  });
  const auto updates = run();
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  // Timed from the cancel itself; the downloader would sleep 30 s. The bound is far above a cancel
  // on a loaded machine and far below a job that waits for the downloader instead of killing it.
  EXPECT_LT(returned_at - cancelled_at.load(), std::chrono::seconds(10));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::Cancelled>());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), st(status::kFetchingInfo));
  EXPECT_TRUE(kadr_test::process_ended(kadr_test::wait_for_number(pid_file_)));
}

TEST_F(JobTest, CancellingKillsTheWholeProcessGroup) {
  ScopedEnv env("FAKE_ACTIONS", "grandchild\nout working\nsleep 30");
  // "working" comes after the grandchild has been started: cancel then.
  result_ = download_blocking_with_controller(
      "https://video.example/watch?v=1", controller_, [this](const DownloadUpdate& update) {
        if (update == out("working")) controller_.cancel();
      });
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::Cancelled>());
  const pid_t grandchild = kadr_test::wait_for_number(pid_file_);
  ASSERT_GT(grandchild, 0);
  // It would sleep for minutes; a kill of the group ends it at once.
  if (!kadr_test::ends_eventually(grandchild, std::chrono::seconds(15))) {
    ADD_FAILURE() << "the downloader's helper outlived the cancel";
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(JobTest, ACancelSetBeforeTheStartTakesEffectAtTheFirstReceive) {
  controller_.cancel();
  ScopedEnv env("FAKE_ACTIONS", "sleep 30");
  const auto updates = run();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::Cancelled>());
  EXPECT_EQ(updates.back(), st(status::kFetchingInfo));
}

// The group is there for a caller that must stop the downloader without the job; it must never
// outlive the reaping, after which the id may belong to someone else.
TEST_F(JobTest, TheDownloadersGroupIsPublishedWhileItRunsAndClearedBeforeItIsReaped) {
  struct Case {
    const char* name;
    const char* actions;
    bool cancel;
  };
  for (const Case& c : {Case{"exits by itself", "pid\nout ready\nexit 3", false},
                        Case{"cancelled", "pid\nout ready\nsleep 30", true}}) {
    fs::remove(pid_file_);
    ScopedEnv env("FAKE_ACTIONS", c.actions);
    const auto controller = DownloadController::create();
    EXPECT_EQ(controller.process_group(), 0) << c.name;
    pid_t while_running = 0;
    // At "Завершение…" the downloader has not been reaped yet; at the exit report it has.
    std::optional<pid_t> at_exit_report;
    const auto result = download_blocking_with_controller(
        "https://video.example/watch?v=1", controller, [&](DownloadUpdate update) {
          if (std::holds_alternative<update::Exited>(update)) {
            at_exit_report = controller.process_group();
          }
          if (update != out("ready")) return;
          while_running = controller.process_group();
          if (c.cancel) controller.cancel();
        });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(while_running, kadr_test::wait_for_number(pid_file_)) << c.name;
    if (!c.cancel) {
      ASSERT_TRUE(at_exit_report.has_value()) << c.name;
      EXPECT_EQ(*at_exit_report, 0) << c.name << ": still published when the child was reaped";
    }
    EXPECT_EQ(controller.process_group(), 0) << c.name;
  }
}

TEST_F(JobTest, AChildKilledFromOutsideIsAFailureWithCodeMinusOne) {
  ScopedEnv env("FAKE_ACTIONS", "pid\nsleep 30");
  std::thread killer([this] {
    // kill(0, ...) or kill(1, ...) would hit the test runner's own group or everything.
    const pid_t pid = kadr_test::wait_for_number(pid_file_);
    if (pid > 1) ::kill(-pid, SIGKILL);
  });
  const auto updates = run();
  killer.join();
  EXPECT_EQ(updates.back(), exited(-1));
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().message(),
            "yt-dlp завершился с кодом -1. Проверьте ссылку и доступность видео.");
}

TEST_F(JobTest, ADownloaderThatCannotStartIsASpawnFailureAfterTheDiagnostics) {
  // One argument longer than the system takes: the start itself fails.
  const std::string url = "https://video.example/" + std::string(512 * 1024, 'a');
  const auto updates = run(url);
  ASSERT_FALSE(result_.has_value());
  const auto* failure = result_.error().get_if<error::Spawn>();
  ASSERT_NE(failure, nullptr) << result_.error().message();
  EXPECT_EQ(failure->program, binary());
  EXPECT_EQ(failure->cause, SystemError::from_errno(E2BIG));
  EXPECT_THAT(updates, ElementsAreArray(diagnostics())) << "no stage text: nothing started";
}

TEST_F(JobTest, AFolderThatCannotBeCreatedIsNamedAndNothingIsReported) {
  kadr_test::write_file(env_.home() / "blocker", "");
  ScopedEnv env("HOME", (env_.home() / "blocker").native());
  const auto updates = run();
  EXPECT_THAT(updates, ElementsAre());
  ASSERT_FALSE(result_.has_value());
  const auto* failure = result_.error().get_if<error::CreateDownloadDir>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->path, env_.home() / "blocker/Downloads");
}

TEST_F(JobTest, DiagnosticLinesFollowWhatWasResolved) {
  env_.programs().add("deno", "#!/bin/sh\necho 'deno 2.5.1 (stable, release)'\n");
  struct Case {
    const char* name;
    std::optional<std::string> proxy, cookies, runtime;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"proxy with credentials is shown without them",
       "  http://user:secret@127.0.0.1:3128  ", std::nullopt, "none",
       {"[network] using proxy http://127.0.0.1:3128", "[network] impersonating chrome",
        "[auth] automatic browser cookies skipped: no supported JavaScript runtime detected",
        "[runtime] no JavaScript runtime detected"}},
      {"an address that is all credentials leaves no space at the end", "user@", std::nullopt,
       "none",
       {"[network] using proxy", "[network] impersonating chrome",
        "[auth] automatic browser cookies skipped: no supported JavaScript runtime detected",
        "[runtime] no JavaScript runtime detected"}},
      {"cookie override that yields nothing", std::nullopt, "none", "none",
       {"[network] no proxy detected", "[network] impersonating chrome",
        "[auth] browser cookies are not configured", "[runtime] no JavaScript runtime detected"}},
      {"cookie override used verbatim", std::nullopt, "firefox:Profile 1", "none",
       {"[network] no proxy detected", "[network] impersonating chrome",
        "[auth] using browser cookies from firefox:Profile 1",
        "[runtime] no JavaScript runtime detected"}},
      {"runtime found but no browser", std::nullopt, std::nullopt, std::nullopt,
       {"[network] no proxy detected", "[network] impersonating chrome",
        "[auth] browser cookies are not configured", "[runtime] using JavaScript runtime deno"}},
  };
  // What the downloader is given: the setting without the white space around it, credentials kept.
  const std::map<std::string, std::string> passed{
      {"  http://user:secret@127.0.0.1:3128  ", "http://user:secret@127.0.0.1:3128"},
      {"user@", "user@"}};
  for (const auto& c : cases) {
    ScopedEnv proxy("KADR_PROXY_URL", c.proxy);
    ScopedEnv cookies("KADR_COOKIES_BROWSER", c.cookies);
    ScopedEnv runtime("KADR_JS_RUNTIME", c.runtime);
    const auto updates = run();
    std::vector<DownloadUpdate> expected;
    for (const auto& line : c.lines) expected.push_back(out(line));
    ASSERT_GE(updates.size(), 5u) << c.name;
    EXPECT_THAT(std::vector<DownloadUpdate>(updates.begin() + 1, updates.begin() + 5),
                ElementsAreArray(expected))
        << c.name;
    const auto args = recorded_args();
    if (c.proxy) {
      ASSERT_GE(args.size(), 3u);
      EXPECT_EQ(args[1], "--proxy");
      EXPECT_EQ(args[2], passed.at(*c.proxy)) << "the downloader gets it whole";
    }
  }
}

// Every run-* and _MEI* folder left anywhere in the temporary folder. A folder that goes while it
// is listed (a run folder removed in the background) makes the listing say so, to be asked again.
std::vector<std::string> temporary_leftovers(const fs::path& tmp) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(tmp, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("run-") || name.starts_with("_MEI")) {
      found.push_back(it->path().lexically_relative(tmp).string());
    }
  }
  if (error) found.push_back("(changed while listed: " + error.message() + ")");
  return found;
}

// The downloader as yt-dlp's single-file builds behave: it unpacks itself into its temporary
// folder and tidies up only when its worker ends by itself.
TEST_F(JobTest, TheDownloadersTemporaryFolderGoesHoweverTheRunEnds) {
  struct Case {
    const char* what;
    std::string actions;
    bool cancel = false;
    bool kill_from_outside = false;
  };
  const Case cases[] = {
      {"success", "unpack\nout [download] done\nfile clip.mp4 x\nexit 0"},
      {"failure", "unpack\nerr ERROR: HTTP Error 404: Not Found\nexit 1"},
      {"cancel during the download", "unpack\npid\nout 10|100|NA|NA|NA|1\nsleep 30", true},
      {"killed from outside", "unpack\npid\nsleep 30", false, true},
      {"read error", "unpack\nrawout bad \\377 line\\n\nsleep 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file_);
    controller_ = DownloadController::create();
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    std::thread stopper([&] {
      if (!c.cancel && !c.kill_from_outside) return;
      const pid_t pid = kadr_test::wait_for_number(pid_file_);
      if (c.cancel) controller_.cancel();
      // The pid is the unpacked worker's; the whole group goes, as a kill from outside takes it.
      if (c.kill_from_outside && pid > 1) {
        if (const pid_t group = ::getpgid(pid); group > 1) ::kill(-group, SIGKILL);
      }
    });
    const auto updates = run();
    stopper.join();
    // The downloader saw a temporary folder of its own, not ours.
    EXPECT_THAT(updates, testing::Not(testing::Contains(err("fake-yt-dlp: unknown step 'unpack'"))));
    // After a read error the folder goes once the downloader has ended by itself.
    (void)kadr_test::eventually([&] { return temporary_leftovers(env_.tmp()).empty(); });
    EXPECT_THAT(temporary_leftovers(env_.tmp()), ElementsAre());
  }
}

TEST_F(JobTest, LeftoversOfDeadProcessesGoAndThoseOfLiveOnesStay) {
  // A process that has ended: its pid is free.
  auto ended = Child::spawn("/bin/true", {}, SpawnOptions{.stdin_mode = StdinMode::Empty});
  ASSERT_TRUE(ended.has_value());
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait().has_value());
  // A process that runs on.
  auto running = Child::spawn("/bin/sleep", {"30"}, SpawnOptions{.stdin_mode = StdinMode::Empty});
  ASSERT_TRUE(running.has_value());
  const pid_t live = running->pid();

  const fs::path tmp = kadr_test::make_private_temp_in(env_.tmp());
  const std::string dead_folder = fmt::format("run-{}-1", dead);
  const std::string live_folder = fmt::format("run-{}-1", live);
  fs::create_directories(tmp / dead_folder / "_MEI4b2k9q");
  kadr_test::write_file(tmp / dead_folder / "_MEI4b2k9q" / "libpython.so", "runtime");
  fs::create_directories(tmp / live_folder / "_MEI77aa00");
  // Not ours to touch: another name, and a link by the right name to a folder elsewhere.
  fs::create_directories(tmp / fmt::format("run-{}", dead));
  kadr_test::TempDir elsewhere;
  kadr_test::write_file(elsewhere / "keep", "");
  fs::create_directory_symlink(elsewhere.path(), tmp / fmt::format("run-{}-2", dead));
  // Inside a dead run folder, a link to a folder elsewhere: the sweep removes the link, never
  // what it points to.
  kadr_test::TempDir outside;
  kadr_test::write_file(outside / "keep", "");
  fs::create_directory_symlink(outside.path(), tmp / dead_folder / "link-out");

  ScopedEnv actions("FAKE_ACTIONS", "unpack\nexit 0");
  run();
  ASSERT_TRUE(result_.has_value()) << result_.error().message();
  EXPECT_FALSE(fs::exists(tmp / dead_folder));
  EXPECT_TRUE(fs::exists(tmp / live_folder / "_MEI77aa00"));
  EXPECT_TRUE(fs::exists(tmp / fmt::format("run-{}", dead)));
  EXPECT_TRUE(fs::is_symlink(tmp / fmt::format("run-{}-2", dead)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "the sweep followed a link out of a run folder";
  (void)running->kill_group();
  (void)running->wait();
}

// The downloader's own temporary folder is a real folder that nobody else may enter.
TEST_F(JobTest, TheRunFolderIsPrivate) {
  ScopedEnv actions("FAKE_ACTIONS", "tmpmode\nexit 0");
  const auto updates = run();
  ASSERT_TRUE(result_.has_value()) << result_.error().message();
  EXPECT_THAT(updates, testing::Contains(out("drwx------")));
}

TEST_F(JobTest, ALeftoverOfAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  auto ended = Child::spawn("/bin/true", {}, SpawnOptions{.stdin_mode = StdinMode::Empty});
  ASSERT_TRUE(ended.has_value());
  const pid_t dead = ended->pid();
  ASSERT_TRUE(ended->wait().has_value());
  const fs::path theirs =
      kadr_test::make_private_temp_in(env_.tmp()) / fmt::format("run-{}-7", dead);
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  run();
  EXPECT_TRUE(fs::exists(theirs));
}

}  // namespace
}  // namespace download
