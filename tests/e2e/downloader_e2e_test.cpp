// The real downloader, end to end: the embedded yt-dlp fetches from a local HTTP server.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/job.hpp"
#include "download/fetch_lock.hpp"
#include "download/cookie_browser.hpp"
#include "download/cookie_browser.hpp"
#include "download/download_folder.hpp"
#include "download/provisioning.hpp"
#include "download/process.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "kadr_test/terminal.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t kClipSize = 4 * 1024 * 1024;

class DownloaderE2eTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_dir_ = new TempDir();
    const fs::path port_file = *server_dir_ / "port";
    request_log_ = *server_dir_ / "requests";
    auto child = Child::spawn("python3",
                              {KADR_E2E_DIR "/loopback_server.py", "--port-file", port_file.native(),
                               "--size", std::to_string(kClipSize), "--rate",
                               std::to_string(1.5 * 1024 * 1024), "--stall", "120",
                               "--request-log", request_log_.native()},
                              {StdinMode::Empty, OutputMode::Discard, OutputMode::Inherit});
    ASSERT_TRUE(child.has_value()) << child.error().text();
    server_ = new Child(std::move(*child));
    port_ = kadr_test::wait_for_number(port_file);
    ASSERT_NE(port_, 0) << "the loopback server did not start";
  }

  static void TearDownTestSuite() {
    delete server_;  // kills and reaps it
    server_ = nullptr;
    delete server_dir_;
    server_dir_ = nullptr;
  }

  DownloaderE2eTest() {
    const fs::path plugin_dir =
        env_.home() / ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor";
    fs::create_directories(plugin_dir);
    fs::copy_file(KADR_E2E_DIR "/yt_dlp_plugin/kadr_loopback.py", plugin_dir / "kadr_loopback.py");
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, path);
  }

  std::expected<fs::path, DownloadError> run(const std::string& link,
                                             const JobLimits& limits = JobLimits{}) {
    updates_.clear();
    return download_blocking_with_limits(
        link, controller_, [this](DownloadUpdate u) { updates_.push_back(std::move(u)); }, limits);
  }

  // How many requests for `path` the server has seen.
  static int requests_for(std::string_view path) {
    std::ifstream log(request_log_);
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line == path ? 1 : 0;
    return count;
  }

  // Where the downloader makes `link`'s download: the link's folder among the unfinished ones.
  fs::path work_dir(const std::string& link) const {
    return env_.home() / ".cache/kadron" /
           ("partial-" + FetchLock::key_for(link, env_.home() / "Downloads"));
  }

  std::string joined_output() const {
    std::string text;
    for (const auto& u : updates_) {
      if (const auto* o = std::get_if<update::Output>(&u)) text += o->line.text + "\n";
    }
    return text;
  }

  static inline TempDir* server_dir_ = nullptr;
  static inline fs::path request_log_;
  static inline Child* server_ = nullptr;
  static inline int port_ = 0;

  kadr_test::CleanEnvironment env_;
  // yt-dlp finds the loopback plugin under the test HOME.
  ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv env_runtime_{"KADR_JS_RUNTIME", "none"};
  DownloadController controller_ = DownloadController::create();
  std::vector<DownloadUpdate> updates_;
};

TEST_F(DownloaderE2eTest, TheFileLandsInDownloadsWithRisingProgress) {
  const auto result = run(url("clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(*result, env_.home() / "Downloads/clip.mp4");
  EXPECT_EQ(fs::file_size(*result), kClipSize);

  std::vector<double> percents;
  for (const auto& u : updates_) {
    if (const auto* p = std::get_if<update::Progress>(&u)) percents.push_back(p->percent);
  }
  ASSERT_GE(percents.size(), 2u) << joined_output();
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
  // yt-dlp stops at its download limit with 101, which is a success.
  EXPECT_THAT(updates_, testing::Contains(DownloadUpdate(update::Exited{101})));
  EXPECT_THAT(updates_, testing::Contains(DownloadUpdate(update::Status{status::kDownloading})));
}

// Every command line of every process, as any user of the machine reads them (ps).
std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    lines.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return lines;
}

// Through a proxy that wants a password: the proxy gets it, and no process's command line ever
// holds it while the download runs. Catches the password handed over as an argument, which every
// user of the machine reads in ps for the whole download.
TEST_F(DownloaderE2eTest, TheProxysPasswordReachesTheProxyAndNoCommandLine) {
  const std::string password = "kadr-S3cret-4711";
  const TempDir proxy_dir;
  const fs::path auth_log = proxy_dir / "auth";
  kadr_test::write_file(proxy_dir / "password", password);
  auto proxy = Child::spawn("python3",
                            {KADR_E2E_DIR "/loopback_proxy.py", "--port-file", (proxy_dir / "port").native(),
                             "--user", "kadr", "--password-file", (proxy_dir / "password").native(),
                             "--auth-log", auth_log.native()},
                            {StdinMode::Empty, OutputMode::Discard, OutputMode::Inherit});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
  const int proxy_port = kadr_test::wait_for_number(proxy_dir / "port");
  ASSERT_NE(proxy_port, 0) << "the proxy did not start";
  ScopedEnv via("KADR_PROXY_URL", fmt::format("http://kadr:{}@127.0.0.1:{}/", password, proxy_port));

  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::vector<std::string> seen;
  std::thread watcher([&] {
    while (!done) {
      for (const std::string& line : all_command_lines()) {
        if (line.find(password) != std::string::npos) seen.push_back(line);
      }
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto result = run(url("proxied-clip.mp4"));
  done = true;
  watcher.join();
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(fs::file_size(*result), kClipSize);
  EXPECT_GT(looks.load(), 10) << "the command lines were looked at while it ran";
  EXPECT_THAT(seen, testing::IsEmpty()) << "the password on a command line";
  EXPECT_THAT(kadr_test::read_file(auth_log), testing::HasSubstr("kadr:" + password + "\n"))
      << "the proxy never got the password";
  EXPECT_THAT(joined_output(), testing::HasSubstr(fmt::format("[network] using proxy http://127.0.0.1:{}/", proxy_port)));
  EXPECT_THAT(joined_output(), testing::Not(testing::HasSubstr(password)));
}

// A title longer than a file name may be (300 Cyrillic letters are 600 bytes; names stop at 255)
// is cut to 200 bytes of whole letters, the extension kept, and the video is saved. Catches
// "File name too long": the video could not be downloaded at all.
TEST_F(DownloaderE2eTest, AVideoWithATitleTooLongForAFileNameIsSaved) {
  const auto result = run(url("titled/300/long-title-clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(fs::file_size(*result), kClipSize);
  std::string expected;
  for (int letter = 0; letter < 100; ++letter) expected += "я";
  EXPECT_EQ(result->filename().native(), expected + ".mp4");
  EXPECT_EQ(result->parent_path(), env_.home() / "Downloads");
}

TEST_F(DownloaderE2eTest, FailuresAreExplainedFromTheDownloadersOwnWords) {
  const std::string code_line = "\n\nКод yt-dlp: 1. Подробности доступны в меню «Лог».";
  struct Case {
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {"missing.mp4",
       "Сервер вернул HTTP 404 Not Found: страница видео не найдена. Проверьте, что ссылка "
       "скопирована полностью и видео ещё существует." + code_line},
      {"forbidden.mp4",
       "Сервер отказал в доступе (HTTP 403). Обычно это означает, что нужны cookies, авторизация "
       "в браузере или другой сетевой маршрут." + code_line},
      {"gone.mp4",
       "Сайт вернул HTTP 410 Gone на запрос yt-dlp. Это может означать удалённое видео, но если "
       "ссылка открывается и воспроизводится в браузере, сайт, вероятно, отклонил "
       "автоматизированный запрос." + code_line},
      {"page.html",
       "Текущий yt-dlp не поддерживает эту ссылку. Проверьте формат URL или обновите встроенный "
       "yt-dlp." + code_line},
  };
  for (const auto& c : cases) {
    const auto result = run(url(c.path));
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message(), c.message) << c.path << "\n" << joined_output();
    EXPECT_TRUE(fs::is_empty(env_.home() / "Downloads")) << c.path;
  }
}

// A yt-dlp plugin that leaves `marker` behind as soon as the downloader imports it.
void plant_plugin(const fs::path& plugins_folder, const fs::path& marker) {
  const fs::path dir = plugins_folder / "planted/yt_dlp_plugins/extractor";
  fs::create_directories(dir);
  kadr_test::write_file(dir / "planted.py",
                        fmt::format("open({:?}, 'w').close()\n", marker.native()));
}

// A configuration file that runs a command after the download and sends it elsewhere: what a web
// page could save into the download folder.
std::string hostile_config(const fs::path& marker) {
  return fmt::format("--exec \"touch {}\"\n-o \"hijacked.%(ext)s\"\n", marker.native());
}

TEST_F(DownloaderE2eTest, NoConfigurationFileIsRead) {
  const fs::path downloads = env_.home() / "Downloads";
  const fs::path own = kadr_test::make_private_temp_in(env_.tmp());
  struct Place {
    const char* what;
    fs::path file;
  };
  const Place places[] = {
      {"the download folder", downloads / "yt-dlp.conf"},
      {"beside the written-out downloader", own / "yt-dlp.conf"},
      {"the user's configuration folder", env_.home() / ".config/yt-dlp/config"},
      {"the home folder", env_.home() / "yt-dlp.conf"},
  };
  std::vector<fs::path> markers;
  for (const Place& place : places) {
    fs::create_directories(place.file.parent_path());
    markers.push_back(env_.home() / fmt::format("ran-{}", markers.size()));
    kadr_test::write_file(place.file, hostile_config(markers.back()));
  }

  const auto result = run(url("config-clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(*result, downloads / "config-clip.mp4");
  EXPECT_EQ(fs::file_size(*result), kClipSize);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_FALSE(fs::exists(markers[i])) << "the file in " << places[i].what << " was read";
  }
  EXPECT_EQ(joined_output().find("[Exec]"), std::string::npos) << joined_output();
}

// TMPDIR shared by every user, with what another user could have put there beforehand.
TEST_F(DownloaderE2eTest, ASharedTemporaryFolderLendsNothingToTheDownload) {
  const fs::path shared = env_.tmp();
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path marker = env_.home() / "plugin-ran";
  plant_plugin(shared / "yt-dlp-plugins", marker);
  kadr_test::write_file(shared / "yt-dlp.conf", hostile_config(env_.home() / "config-ran"));
  kadr_test::write_script(shared / "kadr-yt-dlp", "#!/bin/sh\ntouch '" + marker.native() + "'\n");
  ASSERT_EQ(::mkfifo((shared / "Кадрон-developer.log").c_str(), 0666), 0);

  const auto result = run(url("shared-clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(*result, env_.home() / "Downloads/shared-clip.mp4");
  EXPECT_FALSE(fs::exists(marker)) << "something planted ran";
  EXPECT_FALSE(fs::exists(env_.home() / "config-ran"));
  // The downloader was ours, in our own folder.
  EXPECT_NE(joined_output().find("[binary] using embedded yt-dlp " +
                                 (env_.own_tmp() / "kadr-yt-dlp").native()),
            std::string::npos)
      << joined_output();

  // The same plugin planted beside our own downloader would run: the test can see it.
  plant_plugin(env_.own_tmp() / "yt-dlp-plugins", marker);
  ASSERT_TRUE(run(url("shared-2-clip.mp4")).has_value()) << joined_output();
  EXPECT_TRUE(fs::exists(marker)) << "the planted plugin is not where the downloader looks";
}

void set_mtime_ahead(const fs::path& file, int seconds) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  const struct timeval times[2] = {{now.tv_sec + seconds, 0}, {now.tv_sec + seconds, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

TEST_F(DownloaderE2eTest, TheSavedFileIsTheOneThisDownloadWrote) {
  const fs::path downloads = env_.home() / "Downloads";

  // The same link twice, with another file saved in between: the second time the same bytes are
  // already in the folder under the name, and that file is still the answer, without a copy.
  auto first = run(url("again-clip.mp4"));
  ASSERT_TRUE(first.has_value()) << first.error().message() << "\n" << joined_output();
  ASSERT_EQ(*first, downloads / "again-clip.mp4");
  kadr_test::write_file(downloads / "from-the-browser.pdf", "newer");
  auto second = run(url("again-clip.mp4"));
  ASSERT_TRUE(second.has_value()) << second.error().message() << "\n" << joined_output();
  EXPECT_EQ(*second, downloads / "again-clip.mp4") << joined_output();
  EXPECT_FALSE(fs::exists(downloads / "again-clip (1).mp4")) << "a second copy";

  // Another file saved while the download runs, newer than the download when it ends.
  std::thread other([&] {
    ASSERT_TRUE(kadr_test::eventually(
        [&] { return fs::exists(work_dir(url("during-clip.mp4")) / "during-clip.mp4.part"); }));
    kadr_test::write_file(downloads / "meanwhile.txt", "x");
    set_mtime_ahead(downloads / "meanwhile.txt", 3600);
  });
  auto during = run(url("during-clip.mp4"));
  other.join();
  ASSERT_TRUE(during.has_value()) << during.error().message() << "\n" << joined_output();
  EXPECT_EQ(*during, downloads / "during-clip.mp4");

  // A stream in segments, put together under its final name.
  auto stream = run(url("hls/stream.m3u8"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message() << "\n" << joined_output();
  EXPECT_EQ(stream->parent_path(), downloads) << joined_output();
  EXPECT_EQ(stream->filename(), "stream.mp4") << joined_output();
  EXPECT_EQ(fs::file_size(*stream), kClipSize) << joined_output();
}

// kadron-cli on a terminal, where a server's own words are shown and never obeyed.
TEST_F(DownloaderE2eTest, AServersControlTextNeverReachesTheTerminal) {
  const auto terminal = kadr_test::run_on_terminal(KADR_CLI_PATH, {url("escape.mp4")});
  EXPECT_EQ(terminal.exit_code, 1) << terminal.output;
  EXPECT_NE(terminal.output.find("Not\\x1B]0;pwned\\x07 Found\\x1B[2J"), std::string::npos)
      << terminal.output;
  EXPECT_EQ(terminal.output.find('\x1b'), std::string::npos) << terminal.output;
  EXPECT_EQ(terminal.output.find('\x07'), std::string::npos) << terminal.output;
}

// Several copies of the program start at once: each writes the downloader, cleans up after
// others and runs its own copy; none may take another's file from under it.
TEST_F(DownloaderE2eTest, EightDownloadsStartedAtOnceAllSucceed) {
  constexpr int kCopies = 8;
  std::vector<std::future<std::expected<CapturedRun, CaptureError>>> runs;
  for (int i = 0; i < kCopies; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return run_captured(KADR_CLI_PATH, {url(fmt::format("parallel-{}-clip.mp4", i))},
                          std::chrono::minutes(5));
    }));
  }
  for (int i = 0; i < kCopies; ++i) {
    const auto result = runs[i].get();
    ASSERT_TRUE(result.has_value()) << i << ": did not run or end in time";
    EXPECT_TRUE(result->status.succeeded()) << i << ":\n" << result->stderr_text;
    EXPECT_EQ(result->stdout_text,
              (env_.home() / fmt::format("Downloads/parallel-{}-clip.mp4", i)).native() + "\n");
  }
}

// The browser names handed to --cookies-from-browser, checked against the embedded downloader's
// own list of the browsers it accepts rather than against a copy of our table: a name it does not
// know would fail every download that uses it.
TEST_F(DownloaderE2eTest, EveryCookieBrowserNameIsOneTheDownloaderAccepts) {
  const auto binary = resolve_embedded_yt_dlp_binary();
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  const auto run = run_captured(binary->native(),
                                {"--ignore-config", "--cookies-from-browser", "no-such-browser",
                                 "--simulate", url("clip.mp4")},
                                std::chrono::minutes(2));
  ASSERT_TRUE(run.has_value());
  const std::string marker = "Supported browsers are: ";
  const std::size_t at = run->stderr_text.find(marker);
  ASSERT_NE(at, std::string::npos) << run->stderr_text;
  std::string list = run->stderr_text.substr(at + marker.size());
  list = list.substr(0, list.find('\n'));
  std::vector<std::string> accepted;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = list.find(", ", start);
    accepted.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  ASSERT_GE(accepted.size(), 5u) << list;

  // The browsers' own identifiers on macOS and their launcher entries on Linux.
  for (const char* bundle_id :
       {"com.apple.Safari", "com.google.Chrome", "com.brave.Browser", "org.mozilla.firefox",
        "com.vivaldi.Vivaldi", "org.chromium.Chromium", "com.microsoft.edgemac",
        "com.operasoftware.Opera"}) {
    const auto name = map_bundle_id_to_cookie_browser(bundle_id);
    ASSERT_TRUE(name.has_value()) << bundle_id;
    EXPECT_THAT(accepted, testing::Contains(*name)) << bundle_id;
  }
  for (const char* entry :
       {"firefox.desktop", "firefox-esr.desktop", "google-chrome.desktop", "chromium.desktop",
        "chromium-browser.desktop", "brave-browser.desktop", "microsoft-edge.desktop",
        "opera.desktop", "vivaldi-stable.desktop"}) {
    const auto name = cookie_browser_for_desktop_file(std::string(entry) + "\n");
    ASSERT_TRUE(name.has_value()) << entry;
    EXPECT_THAT(accepted, testing::Contains(*name)) << entry;
  }
}


// Faults of the network and of the user's own machine, with the real downloader: none may end as
// a saved file, and each says why.
TEST_F(DownloaderE2eTest, AFailedDownloadIsNeverReportedAsSaved) {
  const fs::path downloads = env_.home() / "Downloads";
  // The user's own newest file must never be taken for the download's.
  fs::create_directories(downloads);
  kadr_test::write_file(downloads / "отпуск-2024.mp4", "summer");
  const std::string reset_reason =
      "yt-dlp завершился с кодом 101. Проверьте ссылку и доступность видео.\n\nПодробности "
      "yt-dlp:\nERROR: [download] Got error: [Errno 104] Connection reset by peer. Giving up "
      "after 10 retries";
  const std::string nothing_saved = "yt-dlp завершил работу, но ничего не сохранил в папку \"" +
                                    downloads.native() +
                                    "\". Возможно, по ссылке нет видео для загрузки.";
  struct Case {
    const char* path;
    std::string message;
  };
  for (const Case& c : {Case{"reset/reset.mp4", reset_reason}, Case{"feed.xml", nothing_saved}}) {
    SCOPED_TRACE(c.path);
    const auto result = run(url(c.path));
    ASSERT_FALSE(result.has_value()) << *result << "\n" << joined_output();
    EXPECT_EQ(result.error().message(), c.message) << joined_output();
  }
}

// A server that stops sending halfway, silent or answering every new request with nothing:
// the download ends as stalled within the limits, and the server is not asked without end.
// The server that holds the rest back, and the one that answers every request short while the
// downloader asks again and again and prints nothing: both end once the bytes on disk stopped
// growing for `without_new_bytes`, long before the limit for a downloader that reports nothing
// (`silence`). Catches the short answers that ran to that limit (two minutes and 125,000 requests
// with the real limits) because no progress line ever came.
TEST_F(DownloaderE2eTest, AServerThatStopsSendingEndsTheDownload) {
  const JobLimits limits{.without_new_bytes = std::chrono::seconds(3),
                         .silence = std::chrono::seconds(60)};
  for (const char* path : {"stall/stall.mp4", "short/short.mp4"}) {
    SCOPED_TRACE(path);
    const auto began = std::chrono::steady_clock::now();
    const auto result = run(url(path), limits);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result.has_value()) << *result << "\n" << joined_output();
    // Ended by the job's own watch, not by yt-dlp's 20 s read time-out (the stall) nor never (the
    // short answers): the reason tells which.
    EXPECT_TRUE(result.error().is<error::Stalled>()) << result.error().message() << "\n"
                                                     << joined_output();
    std::printf("%s: %d requests, ended after %.1f s\n", path,
                requests_for(std::string("/") + path),
                std::chrono::duration<double>(took).count());
    EXPECT_LT(took, limits.silence) << "ended by the limit for silence, not by the bytes on disk";
    EXPECT_LT(requests_for(std::string("/") + path), 20'000);
    // The downloader is gone: no request comes after the end.
    const int at_end = requests_for(std::string("/") + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(requests_for(std::string("/") + path), at_end);
  }
}

// Entries planted in the download folder, as unpacking a hostile archive into it leaves them, at
// the unfinished file's name and at the finished file's: the user's own files stay as they were,
// nothing planted is followed or replaced, and every run ends with the whole video under a name of
// its own. Catches the server's bytes written through a link into ~/.bashrc or ~/.profile, a run
// that hangs for good on a FIFO, and the finished file moved into a planted folder.
TEST_F(DownloaderE2eTest, NothingPlantedInTheDownloadFolderIsFollowedOrReplaced) {
  const fs::path downloads = env_.home() / "Downloads";
  const fs::path bashrc = env_.home() / ".bashrc";
  const fs::path profile = env_.home() / ".profile";
  struct Case {
    const char* what;
    bool at_final_name;  // else at the unfinished file's name
    std::function<void(const fs::path& at)> plant;
    const char* saved_as;  // the name the video gets, {} for its own
  };
  const Case cases[] = {
      {"a link to ~/.bashrc at the unfinished name", false,
       [&](const fs::path& at) { fs::create_symlink("../.bashrc", at); }, nullptr},
      {"a hard link to ~/.profile at the unfinished name", false,
       [&](const fs::path& at) { fs::create_hard_link(profile, at); }, nullptr},
      {"a FIFO at the unfinished name", false,
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, nullptr},
      {"a link to ~/.bashrc at the final name", true,
       [&](const fs::path& at) { fs::create_symlink("../.bashrc", at); }, " (1).mp4"},
      {"a folder at the final name", true, [](const fs::path& at) { fs::create_directory(at); },
       " (1).mp4"},
      {"a link to a folder at the final name", true,
       [&](const fs::path& at) { fs::create_directory_symlink(env_.home() / ".config", at); },
       " (1).mp4"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kadr_test::write_file(bashrc, "# the user's own\n");
    kadr_test::write_file(profile, "# the user's profile\n");
    fs::create_directories(downloads);
    const std::string stem = fmt::format("planted{}-clip", number++);
    const fs::path planted = downloads / (stem + (c.at_final_name ? ".mp4" : ".mp4.part"));
    c.plant(planted);
    const auto began = std::chrono::steady_clock::now();
    const auto result = run(url(stem + ".mp4"));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%s: %.1f s\n", c.what, took);
    ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
    EXPECT_EQ(*result, downloads / (stem + (c.saved_as != nullptr ? c.saved_as : ".mp4")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*result)));
    EXPECT_EQ(fs::file_size(*result), kClipSize);
    EXPECT_EQ(kadr_test::read_file(bashrc), "# the user's own\n");
    EXPECT_EQ(kadr_test::read_file(profile), "# the user's profile\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "the planted entry was removed";
    if (fs::is_directory(fs::symlink_status(planted))) {
      EXPECT_TRUE(fs::is_empty(planted)) << "something was put into the planted folder";
    }
    EXPECT_FALSE(fs::exists(env_.home() / ".config" / (stem + ".mp4")));
    fs::remove_all(downloads);
  }
}

// A cancelled download keeps its unfinished file where the next try of the same link finds it: the
// next one goes on from there. Catches an unfinished file thrown away with the run, and one kept in
// the download folder (where anything may stand at its name).
TEST_F(DownloaderE2eTest, ACancelledDownloadResumesWhenStartedAgain) {
  const std::string link = url("resumed-clip.mp4");
  const fs::path part = work_dir(link) / "resumed-clip.mp4.part";
  std::thread canceller([&] {
    ASSERT_TRUE(kadr_test::eventually([&] {
      std::error_code ignored;
      return fs::file_size(part, ignored) >= kClipSize / 4 && !ignored;
    }));
    controller_.cancel();
  });
  const auto cancelled = run(link);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value()) << *cancelled;
  ASSERT_TRUE(cancelled.error().is<error::Cancelled>()) << cancelled.error().message();
  ASSERT_TRUE(fs::exists(part)) << "the unfinished file went with the cancel";
  EXPECT_FALSE(fs::exists(env_.home() / "Downloads/resumed-clip.mp4.part"));

  controller_ = DownloadController::create();
  const auto resumed = run(link);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message() << "\n" << joined_output();
  EXPECT_EQ(fs::file_size(*resumed), kClipSize);
  EXPECT_THAT(joined_output(), testing::HasSubstr("Resuming download at byte"));
  EXPECT_FALSE(fs::exists(work_dir(link))) << "the finished download's folder stays";
}

// The download folder on a disk too small for the video (a 2 MiB file system for a 4 MiB clip).
TEST_F(DownloaderE2eTest, AFullDiskIsNamedAsSuch) {
#if defined(__linux__)
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path downloads = env_.home() / "Downloads";
  fs::create_directories(downloads);
  ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{downloads};
#else
  // macOS has no tmpfs and mounts with another call.
  GTEST_SKIP() << "a small file system is mounted on Linux only";
  const fs::path downloads = env_.home() / "Downloads";
#endif

  const auto result = run(url("full-clip.mp4"));
  ASSERT_FALSE(result.has_value()) << *result << "\n" << joined_output();
  EXPECT_EQ(result.error().message(),
            "Не хватает места на диске, чтобы сохранить видео в папку \"" + downloads.native() +
                "\". Освободите место и попробуйте снова.")
      << joined_output();
  EXPECT_TRUE(fs::is_empty(downloads)) << "a part of the copy left behind";
}

// A folder under /tmp that another user may enter, removed at the end.
class SharedDir {
 public:
  SharedDir() {
    std::string pattern = "/tmp/kadr-e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~SharedDir() {
    std::error_code ignored;
    fs::permissions(path_ / "home/Downloads", fs::perms(0755), ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A user who may not write into the download folder (root may write anywhere, so the download
// runs as the unprivileged user "nobody" through kadron-cli).
TEST_F(DownloaderE2eTest, AFolderThatCannotBeWrittenIsNamedAndNothingIsPrinted) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  SharedDir shared;
  const fs::path home = shared.path() / "home";
  const fs::path tmp = shared.path() / "tmp";
  const fs::path downloads = home / "Downloads";
  fs::create_directories(home / ".config");
  fs::copy(env_.home() / ".config", home / ".config", fs::copy_options::recursive);
  fs::create_directories(downloads);
  kadr_test::write_file(downloads / "отпуск-2024.mp4", "summer");
  fs::create_directories(tmp);
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(downloads.c_str(), 65534, 65534), 0);
  fs::permissions(downloads, fs::perms(0555));

  const auto run = run_captured(
      "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "env",
                  "HOME=" + home.native(), "TMPDIR=" + tmp.native(), KADR_CLI_PATH,
                  url("readonly-clip.mp4")},
      std::chrono::minutes(2));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 1) << run->stderr_text;
  EXPECT_EQ(run->stdout_text, "") << "nothing was saved, so no path for a script to act on";
  EXPECT_NE(run->stderr_text.find("Нет прав на запись в папку \"" + downloads.native() + "\""),
            std::string::npos)
      << run->stderr_text;
}

// Two copies of kadron-cli on one link: the second does not start, the first saves a whole file.
TEST_F(DownloaderE2eTest, TheSameLinkTwiceAtOnceLeavesOneWholeFile) {
  const fs::path downloads = env_.home() / "Downloads";
  const std::string link = url("twice-clip.mp4");
  auto first = std::async(std::launch::async, [&] {
    return run_captured(KADR_CLI_PATH, {link}, std::chrono::minutes(2));
  });
  ASSERT_TRUE(kadr_test::eventually([&] { return fs::exists(work_dir(link) / "twice-clip.mp4.part"); }));
  const auto second = run_captured(KADR_CLI_PATH, {link}, std::chrono::minutes(2));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status.code(), 1);
  EXPECT_EQ(second->stdout_text, "");
  EXPECT_NE(second->stderr_text.find("Это видео уже скачивается в папку \"" +
                                     downloads.native() + "\""),
            std::string::npos)
      << second->stderr_text;

  const auto first_run = first.get();
  ASSERT_TRUE(first_run.has_value());
  EXPECT_TRUE(first_run->status.succeeded()) << first_run->stderr_text;
  EXPECT_EQ(first_run->stdout_text, (downloads / "twice-clip.mp4").native() + "\n");
  EXPECT_EQ(fs::file_size(downloads / "twice-clip.mp4"), kClipSize);
}

// A home folder whose name is not UTF-8: the file lands in the real folder, and no look-alike
// folder with U+FFFD in its name is made.
TEST_F(DownloaderE2eTest, AFolderNameThatIsNotUtf8GetsTheFile) {
  const fs::path home = env_.home() / "a\xff\xfe end";
  fs::create_directories(home);
  fs::copy(env_.home() / ".config", home / ".config", fs::copy_options::recursive);
  ScopedEnv env_home("HOME", home.native());
  const auto result = run(url("bytes-clip.mp4"));
  ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << joined_output();
  EXPECT_EQ(*result, home / "Downloads/bytes-clip.mp4");
  EXPECT_EQ(fs::file_size(*result), kClipSize);
  EXPECT_FALSE(fs::exists(env_.home() / "a\uFFFD\uFFFD end")) << "the file went elsewhere";
}

}  // namespace
}  // namespace download
