// The download worker around the real job, which runs the fake downloader image.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/errors.hpp"
#include "download/text.hpp"
#include "host/commands.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/files.hpp"
#include "recording_app.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using host_test::RecordingApp;
using host_test::wait_until_idle;
using kadr_test::read_file;
using kadr_test::ScopedEnv;

constexpr char kUrl[] = "https://video.example/watch?v=1";

// The line goes in without quotes around its placeholder, because dump() supplies them together
// with the escapes. The id is fixed at 1: each test has a fresh AppState and starts a single
// download.
std::string log_payload(const char* source, const std::string& line) {
  return fmt::format(R"({{"type":"log","id":1,"source":"{}","line":{}}})", source,
                     nlohmann::json(line).dump());
}
std::string status_payload(const char* text) {
  // The text is put between the quotes as it is, so it must hold nothing that JSON would escape.
  return fmt::format(R"({{"type":"status","id":1,"message":"{}"}})", text);
}

// The job in a clean environment: no proxy, no cookie browser and no JavaScript runtime.
class DownloadWorkerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so the worker is waited for before the
  // fixture's members are destroyed.
  void TearDown() override { EXPECT_TRUE(wait_until_idle(state)); }

  // Payloads and log lines every run of the fake starts with, after "started" and the header.
  std::vector<std::string> opening_payloads() const {
    // The order matters, since the tests compare the whole list of payloads.
    std::vector<std::string> payloads = {fmt::format(
        R"({{"type":"started","id":1,"logPath":"{}"}})",
        (env.own_tmp() / "Кадрон-developer.log").native())};
    payloads.push_back(
        log_payload("stdout", "[bootstrap] using embedded yt-dlp (bundled at compile time)"));
    for (const auto& line : diagnostics()) payloads.push_back(log_payload("stdout", line));
    payloads.push_back(status_payload("Запуск yt-dlp…"));
    payloads.push_back(status_payload("Получение информации о видео…"));
    return payloads;
  }
  std::string opening_log() const {
    // The bootstrap line has no "[stdout]" prefix in the log file, although its payload names
    // stdout as the source; the diagnostics below have both.
    std::string log = fmt::format(
        "[backend] started download id=1\n[url] {}\n[hint] raw yt-dlp output will appear below\n\n"
        "[status] download command accepted\n"
        "[bootstrap] using embedded yt-dlp (bundled at compile time)\n",
        kUrl);
    for (const auto& line : diagnostics()) log += "[stdout] " + line + "\n";
    return log + "[status] Запуск yt-dlp…\n[status] Получение информации о видео…\n";
  }
  // Shared by the expected payloads and the expected log, so the two cannot drift apart. The
  // binary's path is built from the temporary folder of this run.
  std::vector<std::string> diagnostics() const {
    return {"[binary] using embedded yt-dlp " + (env.own_tmp() / "kadr-yt-dlp").native(),
            "[network] no proxy detected", "[network] impersonating chrome",
            "[auth] automatic browser cookies skipped: no supported JavaScript runtime detected",
            "[runtime] no JavaScript runtime detected"};
  }
  std::string log_text() const { return read_file(env.own_tmp() / "Кадрон-developer.log"); }

  // Declared first, so it is set up before the app and the state and outlives them.
  kadr_test::CleanEnvironment env;
  ScopedEnv env_actions{"FAKE_ACTIONS", ""};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  AppState state = AppState::create();
};

TEST_F(DownloadWorkerTest, ASuccessfulDownload) {
  // The numeric line becomes a progress payload: 1048576 of 10485760 bytes is 10%, 1048576 bytes
  // in 2.0 s is 524288 B/s, and the remaining 9437184 bytes at that speed take 18 s.
  ScopedEnv actions("FAKE_ACTIONS",
                    "out [youtube] abc: Downloading webpage\n"
                    "out 1048576|10485760|NA|NA|NA|2.0\n"
                    "file Video.mp4 data\n"
                    "exit 0");
  ASSERT_TRUE(start_download(app, state, kUrl).has_value());
  ASSERT_TRUE(wait_until_idle(state));

  const std::string saved = (env.home() / "Downloads" / "Video.mp4").native();
  std::vector<std::string> expected = opening_payloads();
  for (
      const std::string& p : {
          // Ordinary output is passed on as a log line, but the numeric line shows up only as
          // progress, preceded by the loading status.
          log_payload("stdout", "[youtube] abc: Downloading webpage"),
          status_payload("Загрузка…"),
          std::string(
              R"({"type":"progress","id":1,"percent":10.0,"etaSeconds":18.0,"speedBytes":524288.0})"),
          status_payload("Завершение…"),
          fmt::format(
              R"({{"type":"completed","id":1,"message":"Загрузка завершена","outputPath":"{}"}})",
              saved),
      }) {
    expected.push_back(p);
  }
  // Whole lists are compared, so an extra, missing or reordered payload fails too.
  EXPECT_EQ(app->payloads(), expected);
  // The log words progress its own way, with two decimals for the percentage and a whole number of
  // bytes per second.
  EXPECT_EQ(log_text(), opening_log() +
                            "[stdout] [youtube] abc: Downloading webpage\n"
                            "[status] Загрузка…\n"
                            "[progress] 10.00% eta=18.0s speed=524288B/s\n"
                            "[status] Завершение…\n"
                            "[result] success output=" +
                            saved + "\n");
}

TEST_F(DownloadWorkerTest, AFailedDownload) {
  const std::string error_line =
      "ERROR: [generic] Unsupported URL: https://video.example/watch?v=1";
  // The error goes to stderr and the fake then ends with code 1, which returns in the message
  // below.
  ScopedEnv actions("FAKE_ACTIONS", "err " + error_line + "\nexit 1");
  ASSERT_TRUE(start_download(app, state, kUrl).has_value());
  ASSERT_TRUE(wait_until_idle(state));

  const std::string message =
      "Текущий yt-dlp не поддерживает эту ссылку. Проверьте формат URL или обновите встроенный "
      "yt-dlp.\n\nКод yt-dlp: 1. Подробности доступны в меню «Лог».";
  std::vector<std::string> expected = opening_payloads();
  expected.push_back(log_payload("stderr", error_line));
  expected.push_back(status_payload("Завершение…"));
  // The message contains line breaks, so dump() has to escape it; status_payload's plain insertion
  // would give invalid JSON.
  expected.push_back(
      fmt::format(R"({{"type":"failed","id":1,"title":"Ошибка при загрузке","message":{}}})",
                  nlohmann::json(message).dump()));
  EXPECT_EQ(app->payloads(), expected);
  // The log takes the same message through escape_controls instead of JSON escaping.
  EXPECT_EQ(log_text(), opening_log() + "[stderr] " + error_line +
                            "\n[status] Завершение…\n[result] error " +
                            text::escape_controls(message) + "\n");
}

TEST_F(DownloadWorkerTest, ACancelledDownload) {
  // The sleep keeps the downloader running, so that the cancel arrives before it can end by
  // itself.
  ScopedEnv actions("FAKE_ACTIONS", "out ready\nsleep 30");
  ASSERT_TRUE(start_download(app, state, kUrl).has_value());
  // By the time this line is seen the opening payloads have been sent, so the cancel cannot cut
  // them short and the expected list is fixed.
  ASSERT_TRUE(app->wait_for(R"("line":"ready")"));
  ASSERT_TRUE(cancel_download(state).has_value());
  ASSERT_TRUE(wait_until_idle(state));

  std::vector<std::string> expected = opening_payloads();
  expected.push_back(log_payload("stdout", "ready"));
  // Unlike success and failure, a cancel sends no "Завершение…" status first.
  expected.push_back(R"({"type":"cancelled","id":1,"message":"Отменено"})");
  EXPECT_EQ(app->payloads(), expected);
  EXPECT_EQ(log_text(), opening_log() + "[stdout] ready\n[result] cancelled by user\n");
}

}  // namespace
}  // namespace host
