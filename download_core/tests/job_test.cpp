#include "download/job.hpp"

#include "download/command_line.hpp"
#include "download/fetch_lock.hpp"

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
#include "download/download_folder.hpp"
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

std::vector<std::string> temporary_leftovers(const fs::path& tmp);

// The downloader's helper, whose pid the fake wrote into `pid_file`, must end soon after `what`:
// it would sleep for minutes, and a kill of the downloader's group ends it at once.
void expect_the_helper_ends(const fs::path& pid_file, std::string_view what) {
  const pid_t helper = kadr_test::wait_for_number(pid_file);
  ASSERT_GT(helper, 0);
  if (!kadr_test::ends_eventually(helper, std::chrono::seconds(15))) {
    ADD_FAILURE() << "the downloader's helper outlived the " << what;
    ::kill(helper, SIGKILL);
  }
}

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
  // Where the downloader writes for `url`: the link's own folder among the unfinished downloads.
  fs::path work_dir(std::string_view url = "https://video.example/watch?v=1") const {
    return kadr_test::partial_downloads_in(env_.home()) /
           ("partial-" + FetchLock::key_for(url, downloads()));
  }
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
  EXPECT_THAT(args, testing::Contains(work_dir("-https://video.example/x").native()));
}

// The downloader's exit code says little: with "--max-downloads 1" it ends with 101 after a failed
// download as well, and with 0 after a link that had nothing to download. A run is a success only
// when a file of this download is in the folder. The steps are the real downloader's output in
// each case, with the files it leaves.
TEST_F(JobTest, AnExitThatLooksLikeSuccessNeedsAFileOfThisDownload) {
  const fs::path folder = downloads();
  const std::string f = folder.native();
  // The downloader's own folder, which its lines name.
  const std::string w = work_dir().native();
  const std::string limit_reached =
      "out [info] Maximum number of downloads reached, stopping due to --max-downloads\n"
      "out Aborting remaining downloads\n";
  struct Case {
    const char* what;
    std::string actions;
    // The saved file, or the failure's message.
    std::optional<fs::path> saved;
    std::string message = {};
    // An earlier try left the user's file, finished, in the downloader's folder.
    bool finished_before = false;
  };
  const std::string code_101 = "yt-dlp завершился с кодом 101. Проверьте ссылку и доступность видео.";
  const Case cases[] = {
      {"a download that saved its file",
       "out [generic] clip: Downloading webpage\ndest clip.mp4\nout 1024|8388608|NA|NA|NA|0.01\n"
       "file clip.mp4 data\nout 8388608|8388608|NA|NA|NA|0.03\n" + limit_reached + "exit 101",
       folder / "clip.mp4"},
      {"already downloaded: nothing written, the earlier try's finished file named",
       "done отпуск-2024.mp4\nout NA|8388608|NA|NA|NA|NA\n" + limit_reached + "exit 101",
       folder / "отпуск-2024.mp4", {}, true},
      {"a merged format: the merged file, not its parts",
       "dest m.f1.mp4\nfile m.f1.mp4 v\ndest m.f2.m4a\nfile m.f2.m4a a\n"
       "out [Merger] Merging formats into \"" + w + "/Merged\"x\".mkv\"\nfile Merged\"x\".mkv m\n"
       "file zz-newer.txt n\nexit 0",
       folder / "Merged\"x\".mkv"},
      {"a playlist cut at one",
       "out [download] Downloading playlist: P\nout [generic] Playlist P: Downloading 3 items of 3\n"
       "out [download] Downloading item 1 of 3\ndest item1.mp4\nfile item1.mp4 x\n" +
           limit_reached + "exit 101",
       folder / "item1.mp4"},
      {"nothing named: a file written during the download",
       "file clip.mp4 x\nexit 0", folder / "clip.mp4"},
      {"named on the error stream only: a file written during the download",
       "file Named.mp4 v\nerr [download] Destination: " + w + "/Named.mp4\nexit 0",
       folder / "Named.mp4"},
      {"a full disk: the unfinished file and the error",
       "dest full.mp4\nout 1024|52428800|NA|NA|NA|0.01\nfile full.mp4.part x\n"
       "err ERROR: unable to write data: [Errno 28] No space left on device\n" + limit_reached +
           "exit 101",
       std::nullopt,
       "Не хватает места на диске, чтобы сохранить видео в папку \"" + f + "\". Освободите место "
       "и попробуйте снова.\n\nПодробности yt-dlp:\nERROR: unable to write data: [Errno 28] No "
       "space left on device"},
      {"a folder that cannot be written, with an older file of the user's in it",
       "out [download] Unable to open file: [Errno 13] Permission denied: '" + f +
           "/ro.mp4.part'. Retrying (1/3)...\n"
           "err ERROR: unable to open for writing: [Errno 13] Permission denied: '" + f +
           "/ro.mp4.part'\n" + limit_reached + "exit 101",
       std::nullopt,
       "Нет прав на запись в папку \"" + f + "\". Проверьте права доступа к этой папке.\n\n"
       "Подробности yt-dlp:\nERROR: unable to open for writing: [Errno 13] Permission denied: '" +
           f + "/ro.mp4.part'"},
      {"a connection reset again and again: the last error line is the reason",
       "dest reset.mp4\nout 1024|8388608|NA|NA|NA|0.01\nfile reset.mp4.part x\n"
       "out [download] Got error: [Errno 104] Connection reset by peer. Retrying (1/10)...\n"
       "err WARNING: something earlier\n"
       // As printed: a carriage return that writes over a progress display.
       "err ERROR: \r[download] Got error: [Errno 104] Connection reset by peer. Giving up after 10 "
       "retries\n" + limit_reached + "exit 101",
       std::nullopt,
       code_101 + "\n\nПодробности yt-dlp:\nERROR: [download] Got error: [Errno 104] Connection "
                  "reset by peer. Giving up after 10 retries"},
      {"a stall the downloader gave up on",
       "dest stall.mp4\nfile stall.mp4.part x\n"
       "err ERROR: [download] Got error: timed out. Giving up after 10 retries\n" + limit_reached +
           "exit 101",
       std::nullopt,
       code_101 + "\n\nПодробности yt-dlp:\nERROR: [download] Got error: timed out. Giving up "
                  "after 10 retries"},
      {"a feed without items: nothing named, nothing written",
       "out [download] Downloading playlist: Empty feed\n"
       "out [generic] Playlist Empty feed: Downloading 0 items\n"
       "out [download] Finished downloading playlist: Empty feed\nexit 0",
       std::nullopt,
       "yt-dlp завершил работу, но ничего не сохранил в папку \"" + f + "\". Возможно, по ссылке "
       "нет видео для загрузки."},
      {"nothing named, only an unfinished file written", "file x.mp4.part p\nexit 0", std::nullopt,
       "yt-dlp завершил работу, но ничего не сохранил в папку \"" + f + "\". Возможно, по ссылке "
       "нет видео для загрузки."},
      {"named but never written", "dest Missing.mp4\nfile other.mp4 o\nexit 0", std::nullopt,
       "yt-dlp завершил работу, но ничего не сохранил в папку \"" + f + "\". Возможно, по ссылке "
       "нет видео для загрузки."},
      {"named outside the folder", "file hostname x\nout [download] Destination: /etc/hostname\nexit 0",
       std::nullopt,
       "yt-dlp завершил работу, но ничего не сохранил в папку \"" + f + "\". Возможно, по ссылке "
       "нет видео для загрузки."},
      {"a failure with its own exit code keeps every error line",
       "err ERROR: HTTP Error 418\nerr \nerr   second  \nexit 2", std::nullopt,
       "yt-dlp завершился с кодом 2. Проверьте ссылку и доступность видео.\n\nПодробности "
       "yt-dlp:\nERROR: HTTP Error 418\n\nsecond"},
      {"exit 1 with an empty error stream", "err   \nerr \nexit 1", std::nullopt,
       "yt-dlp завершился с кодом 1. Проверьте ссылку и доступность видео."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The user's own file from before the download, newer than anything else there.
    kadr_test::write_file(folder / "отпуск-2024.mp4", "summer");
    const fs::file_time_type before = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(folder / "отпуск-2024.mp4", before);
    fs::remove_all(work_dir());
    if (c.finished_before) {
      fs::create_directories(work_dir());
      fs::permissions(work_dir(), fs::perms::owner_all);
      kadr_test::write_file(work_dir() / "отпуск-2024.mp4", "summer");
    }
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    const auto updates = run();
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(std::holds_alternative<update::Exited>(updates.back()));
    // The line of unknown fields after "already downloaded" is progress, not output.
    EXPECT_THAT(updates, testing::Not(testing::Contains(out("NA|8388608|NA|NA|NA|NA"))));
    if (c.saved) {
      ASSERT_TRUE(result_.has_value()) << result_.error().message();
      EXPECT_EQ(*result_, *c.saved);
    } else {
      ASSERT_FALSE(result_.has_value()) << *result_;
      EXPECT_EQ(result_.error().message(), c.message);
    }
  }
}

// A try that ends without the file keeps its link's folder only when it left something there for
// the next try to resume. Catches: an empty folder left for every failed link.
TEST_F(JobTest, OnlyATryThatLeftSomethingKeepsItsFolder) {
  struct Case {
    const char* what;
    const char* actions;
    bool kept;
  };
  const Case cases[] = {
      {"failed before writing anything", "err ERROR: HTTP Error 404\nexit 1", false},
      {"failed with an unfinished file", "file clip.mp4.part half\nerr ERROR: reset\nexit 1", true},
      {"saved", "file clip.mp4 x\nexit 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_dir());
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    run();
    EXPECT_EQ(fs::exists(work_dir()), c.kept);
    if (c.kept) {
      EXPECT_EQ(kadr_test::read_file(work_dir() / "clip.mp4.part"), "half");
    }
  }
}

// A name in the temporary folder held by someone else costs nothing but a diagnostic line.
TEST_F(JobTest, ATakenTemporaryFolderIsReplacedAndSaidSo) {
  const fs::path usual = env_.own_tmp();
  kadr_test::write_file(usual, "planted");
  ScopedEnv actions("FAKE_ACTIONS", "file clip.mp4 x\nexit 0");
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
  ScopedEnv env("FAKE_ACTIONS",
                "out 100|NA|NA|NA|NA|1\nout 5 NA 1\nout NA|1000|NA|NA|NA|1\nout abc|1000|NA|NA|NA|1");
  const auto updates = run();
  EXPECT_THAT(updates, testing::Not(testing::Contains(st(status::kDownloading))));
  EXPECT_THAT(updates, testing::Not(testing::Contains(out("NA|1000|NA|NA|NA|1"))));
  EXPECT_THAT(updates, testing::Not(testing::Contains(out("5 NA 1"))));
  EXPECT_THAT(updates, testing::Contains(out("abc|1000|NA|NA|NA|1")));
}

// A server that stops sending: the downloader either keeps reporting the same bytes (it asks again
// and again) or falls silent. Either way the run ends as a failure and the downloader goes; a
// pause shorter than the limits does not end it.
TEST_F(JobTest, ADownloadWhoseBytesStopGrowingEndsAsStalled) {
  const JobLimits limits{.without_new_bytes = std::chrono::milliseconds(1500),
                         .silence = std::chrono::seconds(4)};
  std::string same_bytes = "grandchild\nout 100|1000|NA|NA|NA|1\n";
  for (int i = 0; i < 40; ++i) same_bytes += "sleep 0.25\nout 400|1000|NA|NA|NA|2\n";
  struct Case {
    const char* what;
    std::string actions;
    bool stalled;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"the same bytes reported again and again", same_bytes, true,
       std::chrono::milliseconds(1500), std::chrono::seconds(3)},
      {"silence after some bytes", "grandchild\nout 100|1000|NA|NA|NA|1\nsleep 30", true,
       std::chrono::seconds(4), std::chrono::seconds(6)},
      {"silence shorter than its limit",
       "out 100|1000|NA|NA|NA|1\nsleep 2.5\nout 1000|1000|NA|NA|NA|3\nfile clip.mp4 x\nexit 0",
       false, {}, std::chrono::seconds(10)},
      {"the same bytes for less than their limit",
       "out 100|1000|NA|NA|NA|1\nsleep 0.5\nout 100|1000|NA|NA|NA|2\nsleep 0.5\n"
       "out 500|1000|NA|NA|NA|3\nsleep 0.5\nout 500|1000|NA|NA|NA|4\nsleep 0.5\n"
       "out 1000|1000|NA|NA|NA|5\nfile clip.mp4 x\nexit 0",
       false, {}, std::chrono::seconds(10)},
      {"silence before the first progress is the downloader's own affair",
       "sleep 5\nfile clip.mp4 x\nexit 0", false, {}, std::chrono::seconds(10)},
      {"silence after the last byte (finishing the file)",
       "out 1000|1000|NA|NA|NA|1\nsleep 5\nfile clip.mp4 x\nexit 0", false, {},
       std::chrono::seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file_);
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    std::vector<DownloadUpdate> updates;
    const auto began = std::chrono::steady_clock::now();
    const auto result = download_blocking_with_limits(
        "https://video.example/watch?v=1", controller_,
        [&](DownloadUpdate u) { updates.push_back(std::move(u)); }, limits);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LE(took, c.at_most);
    if (!c.stalled) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    EXPECT_GE(took, c.at_least);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<error::Stalled>()) << result.error().message();
    EXPECT_FALSE(std::holds_alternative<update::Exited>(updates.back()));
    // The downloader's whole group went with it.
    expect_the_helper_ends(pid_file_, "stall");
  }
}

// Two downloads of one link into one folder would write the same unfinished file: the second
// fails at once while the first runs on. Another link at the same time is fine, and once the
// first has ended the link can be downloaded again.
TEST_F(JobTest, TheSameLinkIsNotFetchedTwiceAtOnce) {
  ScopedEnv actions("FAKE_ACTIONS", "pid\nsleep 3\nfile first.mp4 x\nexit 0");
  std::optional<std::expected<fs::path, DownloadError>> first;
  std::thread running([&] {
    first = download_blocking_with_controller("https://video.example/same", controller_,
                                              [](DownloadUpdate) {});
  });
  ASSERT_GT(kadr_test::wait_for_number(pid_file_), 0);

  const auto noop = [](DownloadUpdate) {};
  const auto controller = DownloadController::create();
  std::vector<DownloadUpdate> second_updates;
  const auto began = std::chrono::steady_clock::now();
  // The link as typed with spaces around it is the same link.
  const auto second = download_blocking_with_controller(
      "  https://video.example/same ", controller,
      [&](DownloadUpdate u) { second_updates.push_back(std::move(u)); });
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ASSERT_FALSE(second.has_value());
  const auto* busy = second.error().get_if<error::AlreadyDownloading>();
  ASSERT_NE(busy, nullptr) << second.error().message();
  EXPECT_EQ(busy->folder, downloads());
  EXPECT_THAT(second_updates, ElementsAre()) << "nothing started";

  {
    ScopedEnv other("FAKE_ACTIONS", "file other.mp4 y\nexit 0");
    const auto different = download_blocking_with_controller("https://video.example/other",
                                                             controller, noop);
    EXPECT_TRUE(different.has_value()) << different.error().message();
  }
  running.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value()) << first->error().message();

  ScopedEnv again("FAKE_ACTIONS", "file again.mp4 z\nexit 0");
  const auto after = download_blocking_with_controller("https://video.example/same", controller, noop);
  EXPECT_TRUE(after.has_value()) << after.error().message();
  EXPECT_THAT(temporary_leftovers(env_.tmp()), ElementsAre());
  for (const auto& entry : fs::directory_iterator(env_.own_tmp())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("fetch-"))
        << "a lock file stayed behind: " << entry.path();
  }
}

// A download folder whose name is not UTF-8 reaches the downloader as its own bytes; the
// downloader prints the folder without the bytes it cannot show, and the file is still found.
TEST_F(JobTest, AFolderNameThatIsNotUtf8IsTheFolderUsed) {
  const fs::path home = env_.home() / "a\xff\xfe end";
  std::error_code error;
  if (!fs::create_directories(home, error)) {
    GTEST_SKIP() << "this file system takes only UTF-8 names (APFS): " << error.message();
  }
  ScopedEnv env_home("HOME", home.native());
  const fs::path folder = home / "Downloads";
  const fs::path work =
      kadr_test::partial_downloads_in(home) /
      ("partial-" + FetchLock::key_for("https://video.example/watch?v=1", folder));
  ScopedEnv actions("FAKE_ACTIONS", "out [download] Destination: " +
                                        text::utf8_dropping_invalid(work.native()) +
                                        "/clip.mp4\nfile clip.mp4 x\nexit 101");
  run();
  EXPECT_THAT(recorded_args(), testing::Contains(work.native()));
  ASSERT_TRUE(result_.has_value()) << result_.error().message();
  EXPECT_EQ(*result_, folder / "clip.mp4");
  EXPECT_EQ(kadr_test::read_file(folder / "clip.mp4"), "x");
}

TEST_F(JobTest, InvalidUtf8EndsTheRunWithAReadError) {
  // The process id first: once the reader has stopped, the fake may die of the closed pipe before
  // it gets further.
  ScopedEnv env("FAKE_ACTIONS", "pid\nout first\nsleep 0.2\nrawout bad \\377 line\\n\nout after");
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
  expect_the_helper_ends(pid_file_, "cancel");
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
  // Stopped by the system, not a fault of the link.
  EXPECT_EQ(result_.error().message(),
            "yt-dlp был остановлен системой (завершён сигналом), и загрузка прервалась. "
            "Попробуйте скачать видео ещё раз.");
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
      // Through a file only the user can read, never on the command line.
      ASSERT_GE(args.size(), 3u);
      EXPECT_EQ(args[1], "--config-locations");
      for (const std::string& arg : args) {
        EXPECT_EQ(arg.find("secret"), std::string::npos) << "the password on the command line";
      }
      EXPECT_EQ(kadr_test::read_file(args_file_.native() + ".config"),
                proxy_options_text(passed.at(*c.proxy)))
          << "the downloader gets it whole";
      EXPECT_EQ(kadr_test::read_file(args_file_.native() + ".config-mode"), "-rw-------\n");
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

  ScopedEnv actions("FAKE_ACTIONS", "unpack\nfile clip.mp4 x\nexit 0");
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
  ScopedEnv actions("FAKE_ACTIONS", "tmpmode\nfile clip.mp4 x\nexit 0");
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

// A user made for one test, removed again at its end.
class SecondUser {
 public:
  explicit SecondUser(std::string name) : name_(std::move(name)) {
    (void)run_captured("/usr/sbin/userdel", {name_}, std::chrono::seconds(30));  // left by a killed run
    const auto made = run_captured("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell",
                                               "/usr/sbin/nologin", name_},
                                   std::chrono::seconds(30));
    EXPECT_TRUE(succeeded(made)) << (made ? made->stderr_text : std::string("useradd did not run"));
    const auto uid = run_captured("/usr/bin/id", {"-u", name_}, std::chrono::seconds(30));
    const auto gid = run_captured("/usr/bin/id", {"-g", name_}, std::chrono::seconds(30));
    if (succeeded(uid) && succeeded(gid)) {
      uid_ = std::stoi(uid->stdout_text);
      gid_ = std::stoi(gid->stdout_text);
    }
  }
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;
  ~SecondUser() { (void)run_captured("/usr/sbin/userdel", {name_}, std::chrono::seconds(30)); }
  [[nodiscard]] int uid() const { return uid_; }
  [[nodiscard]] int gid() const { return gid_; }

 private:
  std::string name_;
  int uid_ = -1;
  int gid_ = -1;
};

// Another user who may write to a shared temporary folder that has no sticky bit renames the
// user's private folder aside and puts one of theirs in its place, with a program of theirs by
// the downloader's name, as fast as a shell loop can, while downloads start. Nothing of theirs
// may run: the shared folder is refused as a whole and the private folder goes to the per-user
// base, where they cannot reach it.
TEST_F(JobTest, AnotherUserRenamingFoldersInASharedTemporaryFolderGetsNothingRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
  SecondUser rival("kadron-rival");
  ASSERT_GT(rival.uid(), 0);
  ScopedEnv in_tmp("TMPDIR", "/tmp");
  kadr_test::TempDir top;  // in /tmp, open for the rival to pass through
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path shared = top / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path pwned = top / "pwned";
  const std::string own = "kadron-" + std::to_string(::getuid());
  const std::string watcher = fmt::format(
      R"(S={0}; n=0
printf '#!/bin/sh\necho ran >> {1}\n' > "$S/.theirs"; chmod 755 "$S/.theirs"
: > "$S/.watching"
while [ ! -e "$S/.stop" ]; do
  for d in "$S/{2}" "$S"/{2}.*; do
    [ -d "$d" ] && [ ! -O "$d" ] || continue
    n=$((n+1)); mv -T "$d" "$S/aside.$n" 2>/dev/null || continue
    mkdir -p "$d" && cp "$S/.theirs" "$d/kadr-yt-dlp"
  done
done)",
      shared.native(), pwned.native(), own);
  auto rival_loop =
      Child::spawn("setpriv", {fmt::format("--reuid={}", rival.uid()),
                               fmt::format("--regid={}", rival.gid()), "--clear-groups", "--",
                               "/bin/sh", "-c", watcher},
                   SpawnOptions{.stdin_mode = StdinMode::Empty});
  ASSERT_TRUE(rival_loop.has_value()) << rival_loop.error().text();
  ASSERT_TRUE(kadr_test::eventually([&] { return fs::exists(shared / ".watching"); }));

  kadr_test::TempDir runtime;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
  ScopedEnv tmpdir("TMPDIR", shared.native());
  ScopedEnv actions("FAKE_ACTIONS", "file clip.mp4 x\nexit 0");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto updates = run();
    if (!result_.has_value() || updates.empty()) {
      ADD_FAILURE() << "the download failed: " << result_.error().message();
      break;
    }
    EXPECT_EQ(updates[0], out(fmt::format("[binary] temporary folder {}: can be written by other "
                                          "users; using {} for this process",
                                          shared.native(),
                                          (kadr_test::per_user_base(runtime.path()) / own).native())));
  }
  kadr_test::write_file(shared / ".stop", "");
  (void)kadr_test::wait_guarded(*rival_loop);
  EXPECT_FALSE(fs::exists(pwned)) << kadr_test::read_file(pwned);
  // Nothing of the user's was ever in reach.
  for (const auto& entry : fs::directory_iterator(shared)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with("aside.")) << entry.path();
    EXPECT_FALSE(entry.path().filename().native().starts_with(own)) << entry.path();
  }
}

}  // namespace
}  // namespace download
