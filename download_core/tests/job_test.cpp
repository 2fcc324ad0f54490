#include "download/job.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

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
using kadr_test::TempDir;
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

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
#if defined(__linux__)
  // A zombie nobody reaps (no init in some containers) no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
#endif
  return true;
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A clean environment: own HOME and TMPDIR, no proxy, no runtime, no cookie override.
class JobTest : public testing::Test {
 protected:
  JobTest() {
    fs::create_directories(bin_.path());
    // Runtime probes find failing stand-ins, so no runtime is detected.
    kadr_test::write_script(bin_ / "deno", "#!/bin/sh\nexit 1\n");
    kadr_test::write_script(bin_ / "node", "#!/bin/sh\nexit 1\n");
  }

  std::vector<DownloadUpdate> run(std::string_view url = "https://video.example/watch?v=1") {
    updates_.clear();
    result_ = download_blocking_with_controller(
        url, controller_, [this](DownloadUpdate u) { updates_.push_back(std::move(u)); });
    return updates_;
  }

  fs::path downloads() const { return home_ / "Downloads"; }
  std::string binary() const { return (tmp_ / "kadr-yt-dlp").native(); }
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

  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  fs::path args_file_ = tmp_ / "args";
  fs::path pid_file_ = tmp_ / "pid";
  ScopedEnv env_home_{"HOME", home_.path().native()};
  ScopedEnv env_tmp_{"TMPDIR", tmp_.path().native()};
  ScopedEnv env_path_{"PATH", bin_.path().native() + ":/usr/bin:/bin"};
  ScopedEnv env_args_{"FAKE_ARGS_FILE", args_file_.native()};
  ScopedEnv env_pid_{"FAKE_PID_FILE", pid_file_.native()};
  ScopedEnv env_actions_{"FAKE_ACTIONS", ""};
  ScopedEnv proxies_[8] = {{"KADR_PROXY_URL", std::nullopt}, {"ALL_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt},    {"HTTP_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt},     {"KADR_COOKIES_BROWSER", std::nullopt}};
  ScopedEnv env_runtime_{"KADR_JS_RUNTIME", std::nullopt};
  DownloadController controller_ = DownloadController::create();
  std::vector<DownloadUpdate> updates_;
  std::expected<fs::path, DownloadError> result_ = std::unexpected(DownloadError(error::EmptyUrl{}));
};

TEST_F(JobTest, ABlankLinkIsRefusedBeforeAnythingHappens) {
  EXPECT_THAT(run(" \t\u3000 "), ElementsAre());
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::EmptyUrl>());
  EXPECT_FALSE(fs::exists(tmp_ / "kadr-yt-dlp"));
}

TEST_F(JobTest, ASuccessfulRunReportsEverythingInOrderAndReturnsTheSavedFile) {
  ScopedEnv actions("FAKE_ACTIONS",
                    "out [youtube] abc: Downloading webpage\n"
                    "err   WARNING: something  \n"
                    "out 100|NA|NA|NA|NA|1\n"            // progress without metrics: dropped
                    "out 1048576|10485760|NA|NA|NA|2.0\n"
                    "out 500|NA|2000|NA|NA|1\n"          // lower percent: the higher one stays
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

  // Nothing is reported after the call returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(updates_.size(), updates.size());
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
  const pid_t pid = read_pid(pid_file_);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually_gone(pid));
}

TEST_F(JobTest, CancellingBeforeAnyOutputEndsQuicklyWithoutExited) {
  ScopedEnv env("FAKE_ACTIONS", "pid\nsleep 30");
  std::thread canceller([this] {
    read_pid(pid_file_);
    controller_.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto updates = run();
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::Cancelled>());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), st(status::kFetchingInfo));
  EXPECT_FALSE(process_alive(read_pid(pid_file_)));
}

TEST_F(JobTest, CancellingKillsTheWholeProcessGroup) {
  ScopedEnv env("FAKE_ACTIONS", "grandchild\nout working\nsleep 30");
  std::vector<DownloadUpdate> seen;
  std::thread canceller([this] {
    read_pid(pid_file_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    controller_.cancel();
  });
  run();
  canceller.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is<error::Cancelled>());
  const pid_t grandchild = read_pid(pid_file_);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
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
    const auto result = download_blocking_with_controller(
        "https://video.example/watch?v=1", controller, [&](DownloadUpdate update) {
          if (update != out("ready")) return;
          while_running = controller.process_group();
          if (c.cancel) controller.cancel();
        });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(while_running, read_pid(pid_file_)) << c.name;
    EXPECT_EQ(controller.process_group(), 0) << c.name;
  }
}

TEST_F(JobTest, AChildKilledFromOutsideIsAFailureWithCodeMinusOne) {
  ScopedEnv env("FAKE_ACTIONS", "pid\nsleep 30");
  std::thread killer([this] { ::kill(-read_pid(pid_file_), SIGKILL); });
  const auto updates = run();
  killer.join();
  EXPECT_EQ(updates.back(), exited(-1));
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().message(),
            "yt-dlp завершился с кодом -1. Проверьте ссылку и доступность видео.");
}

TEST_F(JobTest, AFolderThatCannotBeCreatedIsNamedAndNothingIsReported) {
  kadr_test::write_file(home_ / "blocker", "");
  ScopedEnv env("HOME", (home_ / "blocker").native());
  const auto updates = run();
  EXPECT_THAT(updates, ElementsAre());
  ASSERT_FALSE(result_.has_value());
  const auto* failure = result_.error().get_if<error::CreateDownloadDir>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->path, home_ / "blocker/Downloads");
}

TEST_F(JobTest, DiagnosticLinesFollowWhatWasResolved) {
  kadr_test::write_script(bin_ / "deno", "#!/bin/sh\necho 'deno 2.5.1 (stable, release)'\n");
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
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[0], "--proxy");
      EXPECT_EQ(args[1], "http://user:secret@127.0.0.1:3128") << "the downloader gets it whole";
    }
  }
}

}  // namespace
}  // namespace download
