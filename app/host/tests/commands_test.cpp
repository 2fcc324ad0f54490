#include "host/commands.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/text.hpp"
#include "host/download_payload.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"
#include "recording_app.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using download::DownloadController;
using download::DownloadError;
using download::DownloadUpdate;
using download::OutputLine;
using download::OutputStream;
using host_test::RecordingApp;
using host_test::wait_until_idle;
using kadr_test::read_file;
using kadr_test::ScopedEnv;
using kadr_test::TempDir;
namespace update = download::update;

using JobResult = std::expected<fs::path, DownloadError>;
using Callback = std::function<void(DownloadUpdate)>;

constexpr char kLogName[] = "Кадрон-developer.log";
constexpr char kStateUnavailable[] = "Не удалось получить доступ к состоянию загрузки";

std::string header(std::uint64_t id, std::string_view url) {
  return fmt::format(
      "[backend] started download id={}\n[url] {}\n[hint] raw yt-dlp output will appear below\n\n",
      id, url);
}

std::string started(std::uint64_t id, const fs::path& log) {
  return fmt::format(R"({{"type":"started","id":{},"logPath":"{}"}})", id, log.native());
}

std::string bootstrap(std::uint64_t id) {
  return fmt::format(
      R"j({{"type":"log","id":{},"source":"stdout","line":"[bootstrap] using embedded yt-dlp (bundled at compile time)"}})j",
      id);
}

std::string failed(std::uint64_t id, const std::string& message) {
  return fmt::format(R"({{"type":"failed","id":{},"title":"Ошибка при загрузке","message":{}}})",
                     id, nlohmann::json(message).dump());
}

constexpr char kWorkerStartLines[] =
    "[status] download command accepted\n"
    "[bootstrap] using embedded yt-dlp (bundled at compile time)\n";

// What the fake jobs saw of their call.
struct JobCalls {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::string url;
};

// A job that reports `updates` and returns `result`.
DownloadJob scripted_job(std::vector<DownloadUpdate> updates, JobResult result,
                         std::shared_ptr<JobCalls> calls = std::make_shared<JobCalls>()) {
  return [=](std::string_view url, const DownloadController&, const Callback& on_update) {
    {
      std::lock_guard lock(calls->mutex);
      calls->url = url;
    }
    ++calls->count;
    for (const auto& u : updates) on_update(u);
    return result;
  };
}

// A job that runs until it is cancelled, then returns `result` (by default Cancelled).
DownloadJob job_until_cancelled(
    JobResult result = std::unexpected(DownloadError(download::error::Cancelled{}))) {
  return [=](std::string_view, const DownloadController& controller, const Callback& on_update) {
    on_update(update::Status{download::status::kStarting});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!controller.is_cancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
  };
}

class CommandsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Workers read TMPDIR; they must be done before the fixture puts it back.
    EXPECT_TRUE(wait_until_idle(state));
  }

  std::expected<void, CommandError> start(std::string_view url, DownloadJob job) {
    return start_download(app, state, url,
                          DownloadRunner{std::move(job), download::start_detached_thread});
  }

  // Starts a download and waits for its final payload and the freed slot.
  void run_to_end(std::string_view url, DownloadJob job) {
    const auto started = start(url, std::move(job));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(wait_until_idle(state));
  }

  fs::path log_file() const { return kadr_test::private_temp_in(tmp.path()) / kLogName; }

  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().native()};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  AppState state = AppState::create();
};

TEST_F(CommandsTest, ASuccessfulDownloadReportsEveryStepInOrderAndLogsIt) {
  auto calls = std::make_shared<JobCalls>();
  const std::vector<DownloadUpdate> updates = {
      update::Output{
          OutputLine{"[binary] using embedded yt-dlp /tmp/kadr-yt-dlp", OutputStream::Stdout}},
      update::Status{download::status::kStarting},
      update::Status{download::status::kFetchingInfo},
      update::Output{OutputLine{"WARNING: [youtube] \"slow\" site", OutputStream::Stderr}},
      update::Status{download::status::kDownloading},
      update::Progress{42.5, 12, 1048576},
      update::Progress{100, 0, 0},
      update::Output{OutputLine{"[download] 100% of 1.00MiB", OutputStream::Stdout}},
      update::Status{download::status::kFinishing},
      update::Exited{0},
  };
  run_to_end(" \t https://example.com/watch?v=1 \n",
             scripted_job(updates, fs::path("/home/u/Downloads/Видео [1].mp4"), calls));

  EXPECT_EQ(calls->count.load(), 1);
  EXPECT_EQ(calls->url, "https://example.com/watch?v=1");

  const std::vector<std::string> expected = {
      started(1, log_file()),
      bootstrap(1),
      R"({"type":"log","id":1,"source":"stdout","line":"[binary] using embedded yt-dlp /tmp/kadr-yt-dlp"})",
      R"({"type":"status","id":1,"message":"Запуск yt-dlp…"})",
      R"({"type":"status","id":1,"message":"Получение информации о видео…"})",
      R"({"type":"log","id":1,"source":"stderr","line":"WARNING: [youtube] \"slow\" site"})",
      R"({"type":"status","id":1,"message":"Загрузка…"})",
      R"({"type":"progress","id":1,"percent":42.5,"etaSeconds":12.0,"speedBytes":1048576.0})",
      R"({"type":"progress","id":1,"percent":100.0,"etaSeconds":0.0,"speedBytes":0.0})",
      R"({"type":"log","id":1,"source":"stdout","line":"[download] 100% of 1.00MiB"})",
      R"({"type":"status","id":1,"message":"Завершение…"})",
      R"({"type":"completed","id":1,"message":"Загрузка завершена","outputPath":"/home/u/Downloads/Видео [1].mp4"})",
  };
  EXPECT_EQ(app->payloads(), expected);
  for (const auto& e : app->events()) EXPECT_EQ(e.event, "download://state");

  EXPECT_EQ(read_file(log_file()), header(1, "https://example.com/watch?v=1") + kWorkerStartLines +
                                       "[stdout] [binary] using embedded yt-dlp /tmp/kadr-yt-dlp\n"
                                       "[status] Запуск yt-dlp…\n"
                                       "[status] Получение информации о видео…\n"
                                       "[stderr] WARNING: [youtube] \"slow\" site\n"
                                       "[status] Загрузка…\n"
                                       "[progress] 42.50% eta=12.0s speed=1048576B/s\n"
                                       "[progress] 100.00% eta=0.0s speed=0B/s\n"
                                       "[stdout] [download] 100% of 1.00MiB\n"
                                       "[status] Завершение…\n"
                                       "[result] success output=/home/u/Downloads/Видео [1].mp4\n");
}

TEST_F(CommandsTest, ACancelledDownloadEndsWithCancelledOnly) {
  ASSERT_TRUE(start("https://example.com/v", job_until_cancelled()).has_value());
  ASSERT_TRUE(app->wait_for("Запуск yt-dlp…"));

  EXPECT_TRUE(cancel_download(state).has_value());
  EXPECT_TRUE(cancel_download(state).has_value());  // asking twice is fine
  ASSERT_TRUE(wait_until_idle(state));

  EXPECT_EQ(app->payloads(), (std::vector<std::string>{
                                 started(1, log_file()),
                                 bootstrap(1),
                                 R"({"type":"status","id":1,"message":"Запуск yt-dlp…"})",
                                 R"({"type":"cancelled","id":1,"message":"Отменено"})",
                             }));
  EXPECT_EQ(read_file(log_file()), header(1, "https://example.com/v") + kWorkerStartLines +
                                       "[status] Запуск yt-dlp…\n"
                                       "[result] cancelled by user\n");

  const auto after = cancel_download(state);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "Нет активной загрузки");
}

TEST_F(CommandsTest, AFailedDownloadEndsWithTheErrorText) {
  const DownloadError error = download::error::ProcessFailed{2, "ERROR: Unsupported URL: x"};
  const std::string message = error.message();
  run_to_end("https://example.com/x",
             scripted_job({update::Status{download::status::kStarting}, update::Exited{2}},
                          std::unexpected(error)));

  EXPECT_EQ(app->payloads(), (std::vector<std::string>{
                                 started(1, log_file()),
                                 bootstrap(1),
                                 R"({"type":"status","id":1,"message":"Запуск yt-dlp…"})",
                                 failed(1, message),
                             }));
  EXPECT_EQ(read_file(log_file()), header(1, "https://example.com/x") + kWorkerStartLines +
                                       "[status] Запуск yt-dlp…\n"
                                       "[result] error " +
                                       text::escape_controls(message) + "\n")
      << "one line, its line feeds escaped";
}

TEST_F(CommandsTest, ProgressIsLoggedWithTwoOneAndNoDecimalsAndSentUnchanged) {
  struct Case {
    update::Progress progress;
    const char* log_line;
    const char* numbers;  // as on the wire
  };
  const Case cases[] = {
      {{42.5, 12, 1048576},
       "[progress] 42.50% eta=12.0s speed=1048576B/s",
       R"("percent":42.5,"etaSeconds":12.0,"speedBytes":1048576.0)"},
      {{0, 0, 0},
       "[progress] 0.00% eta=0.0s speed=0B/s",
       R"("percent":0.0,"etaSeconds":0.0,"speedBytes":0.0)"},
      {{99.996, 59.96, 2047.7},
       "[progress] 100.00% eta=60.0s speed=2048B/s",
       R"("percent":99.996,"etaSeconds":59.96,"speedBytes":2047.7)"},
      {{33.333333, 1.04999, 0.49},
       "[progress] 33.33% eta=1.0s speed=0B/s",
       R"("percent":33.333333,"etaSeconds":1.04999,"speedBytes":0.49)"},
      {{7.126, 3.25001, 1536.51},
       "[progress] 7.13% eta=3.3s speed=1537B/s",
       R"("percent":7.126,"etaSeconds":3.25001,"speedBytes":1536.51)"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    run_to_end("u", scripted_job({c.progress}, fs::path("/d/f")));
    EXPECT_EQ(read_file(log_file()), header(id, "u") + kWorkerStartLines + c.log_line +
                                         "\n[result] success output=/d/f\n");
    const auto payloads = app->payloads();
    ASSERT_GE(payloads.size(), 2u);
    EXPECT_EQ(payloads[payloads.size() - 2],
              fmt::format(R"({{"type":"progress","id":{},{}}})", id, c.numbers));
  }
}

TEST_F(CommandsTest, ASavedPathThatIsNotUtf8IsReportedWithReplacementCharacters) {
  run_to_end("u", scripted_job({}, fs::path("/d/bad\xff.mp4")));
  EXPECT_EQ(
      app->payloads().back(),
      R"({"type":"completed","id":1,"message":"Загрузка завершена","outputPath":"/d/bad�.mp4"})");
  EXPECT_EQ(read_file(log_file()),
            header(1, "u") + kWorkerStartLines + "[result] success output=/d/bad\uFFFD.mp4\n");
}

// A saved name shows escaped in the result line, so it cannot add a line of its own choosing to
// the log, and so does the downloader's own line, whose escape sequences a terminal showing the
// file would obey; the page gets the path as it is. Catches: the name or the downloader's line
// written raw into the log file, and the payload's path escaped as well.
TEST_F(CommandsTest, ASavedNameShowsEscapedInTheResultLineOnly) {
  struct Case {
    std::string path, logged;
  };
  const Case cases[] = {
      {"/d/-x\n[error] forged line.mp4", "/d/-x\\x0A[error] forged line.mp4"},
      {"/d/a\r\n[stdout] b.mp4", "/d/a\\x0D\\x0A[stdout] b.mp4"},
      {"/d/clip\u202Egpj.exe", "/d/clip\\xE2\\x80\\xAEgpj.exe"},
      {"/d/title\x1b]0;x\x07.mp4", "/d/title\\x1B]0;x\\x07.mp4"},
      {"/d/bad\xff\n.mp4", "/d/bad\uFFFD\\x0A.mp4"},
      {"/d/Клип\t[x1].mp4", "/d/Клип\t[x1].mp4"},
  };
  const std::string downloader_line = "[download] Destination: clip\x1b[2J\u202E.mp4";
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ++id;
    run_to_end("u", scripted_job({update::Output{OutputLine{downloader_line, OutputStream::Stdout}}},
                                 fs::path(c.path)));
    EXPECT_EQ(read_file(log_file()), header(id, "u") + kWorkerStartLines +
                                         "[stdout] [download] Destination: clip\\x1B[2J\\xE2\\x80\\xAE.mp4"
                                         "\n[result] success output=" + c.logged + "\n");
    const auto completed = nlohmann::json::parse(app->payloads().back());
    EXPECT_EQ(completed.at("outputPath"), download::path_display(fs::path(c.path)));
  }
}

TEST_F(CommandsTest, FailedEmissionsDuringTheDownloadAreIgnored) {
  app->fail_when_containing(R"("type":"status")", "window closed");
  app->fail_when_containing(R"("type":"log")", "window closed");
  run_to_end("u", scripted_job({update::Status{download::status::kStarting},
                                update::Output{OutputLine{"x", OutputStream::Stdout}}},
                               fs::path("/d/f")));
  EXPECT_EQ(
      app->payloads(),
      (std::vector<std::string>{
          started(1, log_file()),
          R"({"type":"completed","id":1,"message":"Загрузка завершена","outputPath":"/d/f"})"}));
  EXPECT_EQ(read_file(log_file()), header(1, "u") + kWorkerStartLines +
                                       "[status] Запуск yt-dlp…\n[stdout] x\n"
                                       "[result] success output=/d/f\n");
}

TEST_F(CommandsTest, TheSlotIsFreedOnlyAfterTheFinalPayload) {
  std::vector<std::string> seen_during_final;
  app->observe([&](std::string_view json) {
    if (json.find(R"("type":"completed")") == std::string_view::npos) return;
    seen_during_final.push_back(state.active_download_id() ? "active" : "free");
    const auto second = start_download(
        app, state, "u2",
        DownloadRunner{scripted_job({}, fs::path("/x")), download::start_detached_thread});
    seen_during_final.push_back(second ? "accepted" : second.error().message());
  });
  run_to_end("u", scripted_job({}, fs::path("/d/f")));
  EXPECT_EQ(seen_during_final, (std::vector<std::string>{"active", "Загрузка уже выполняется"}));
}

TEST_F(CommandsTest, ACancelArrivingAfterTheJobFinishedStillGivesOneFinalPayload) {
  // The cancel comes while the "completed" payload goes out: the job has returned, the slot is
  // still taken. It is accepted, and the download is reported as it ended.
  std::optional<std::expected<void, CommandError>> cancelled;
  app->observe([&](std::string_view json) {
    if (json.find(R"("type":"completed")") != std::string_view::npos) {
      cancelled = cancel_download(state);
    }
  });
  ASSERT_TRUE(start("u", scripted_job({}, fs::path("/d/f"))).has_value());
  ASSERT_TRUE(wait_until_idle(state));
  ASSERT_TRUE(cancelled.has_value()) << "the final payload went out";
  EXPECT_TRUE(cancelled->has_value()) << "the slot was still taken";

  const auto payloads = app->payloads();
  int finals = 0;
  for (const auto& p : payloads) {
    for (const char* kind : {"completed", "cancelled", "failed"}) {
      if (p.find(fmt::format(R"("type":"{}")", kind)) != std::string::npos) ++finals;
    }
  }
  EXPECT_EQ(finals, 1);
  EXPECT_NE(payloads.back().find(R"("type":"completed")"), std::string::npos);
  EXPECT_TRUE(kadr_test::read_file(log_file()).ends_with("[result] success output=/d/f\n"));
}

TEST_F(CommandsTest, StartRefusals) {
  // A blank link is refused before anything else is looked at.
  for (const char* blank : {"", "   ", " \t\n ", "\u00a0\u3000"}) {
    const auto refused = start(blank, scripted_job({}, fs::path("/d")));
    EXPECT_EQ(refused.error().kind(), CommandFailure::EmptyUrl) << blank;
    EXPECT_EQ(refused.error().message(), "Укажите ссылку на видео") << blank;
  }
  EXPECT_TRUE(app->payloads().empty());
  EXPECT_FALSE(fs::exists(log_file()));

  auto calls = std::make_shared<JobCalls>();
  ASSERT_TRUE(start("https://example.com/first", job_until_cancelled()).has_value());
  ASSERT_TRUE(app->wait_for("Запуск yt-dlp…"));
  EXPECT_EQ(state.active_download_id(), 1u);

  // While it runs: a blank link still gets its own text, a second link is refused.
  EXPECT_EQ(start(" \t ", scripted_job({}, fs::path("/d"), calls)).error().message(),
            "Укажите ссылку на видео");
  const auto second = start("https://example.com/second", scripted_job({}, fs::path("/d"), calls));
  EXPECT_EQ(second.error().kind(), CommandFailure::AlreadyRunning);
  EXPECT_EQ(second.error().message(), "Загрузка уже выполняется");
  EXPECT_EQ(calls->count.load(), 0);

  // The running download did not notice anything.
  EXPECT_EQ(state.active_download_id(), 1u);
  EXPECT_EQ(app->payloads().size(), 3u);
  EXPECT_EQ(read_file(log_file()), header(1, "https://example.com/first") + kWorkerStartLines +
                                       "[status] Запуск yt-dlp…\n");

  ASSERT_TRUE(cancel_download(state).has_value());
  ASSERT_TRUE(wait_until_idle(state));
  EXPECT_EQ(app->payloads().back(), R"({"type":"cancelled","id":1,"message":"Отменено"})");
}

// The downloader gets the link as a C string: a NUL would silently cut it short.
TEST_F(CommandsTest, ALinkHoldingANulIsRefusedBeforeAnythingHappens) {
  using namespace std::string_literals;
  auto calls = std::make_shared<JobCalls>();
  const std::string links[] = {"http://host/video.mp4\0tail"s, " \0 "s, "\0"s};
  const auto refuse_all = [&] {
    for (const std::string& link : links) {
      const auto refused = start(link, scripted_job({}, fs::path("/d"), calls));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), CommandFailure::UrlInvalidCharacter);
      EXPECT_EQ(refused.error().message(), "Ссылка содержит недопустимый символ");
    }
  };
  refuse_all();
  EXPECT_EQ(calls->count.load(), 0);
  EXPECT_TRUE(app->payloads().empty());
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_EQ(state.active_download_id(), std::nullopt);

  // No id was used up, and a running download keeps its slot and its log.
  ASSERT_TRUE(start("https://example.com/first", job_until_cancelled()).has_value());
  ASSERT_TRUE(app->wait_for("Запуск yt-dlp…"));
  EXPECT_EQ(state.active_download_id(), 1u);
  refuse_all();
  EXPECT_EQ(calls->count.load(), 0);
  EXPECT_EQ(state.active_download_id(), 1u);
  EXPECT_EQ(app->payloads().size(), 3u);
  EXPECT_EQ(read_file(log_file()), header(1, "https://example.com/first") + kWorkerStartLines +
                                       "[status] Запуск yt-dlp…\n");
  ASSERT_TRUE(cancel_download(state).has_value());
}

TEST_F(CommandsTest, AHeaderThatCannotBeWrittenRefusesTheStartAndLeavesAGapInTheIds) {
  auto calls = std::make_shared<JobCalls>();
  {
    kadr_test::write_file(tmp / "plain", "");
    ScopedEnv unusable("TMPDIR", (tmp / "plain" / "sub").native());
    const auto refused = start("u", scripted_job({}, fs::path("/d"), calls));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Не удалось создать лог: Not a directory (os error 20)");
  }
  EXPECT_EQ(state.active_download_id(), std::nullopt);
  EXPECT_EQ(calls->count.load(), 0);
  EXPECT_TRUE(app->payloads().empty());

  run_to_end("u", scripted_job({}, fs::path("/d/f"), calls));
  EXPECT_EQ(app->payloads().front(), started(2, log_file()));
  EXPECT_EQ(read_file(log_file()).substr(0, header(2, "u").size()), header(2, "u"));
}

TEST_F(CommandsTest, AFailedStartedEmissionRefusesTheStartWithTheShellText) {
  auto calls = std::make_shared<JobCalls>();
  app->fail_when_containing(R"("type":"started")", "no window to send to");
  // A starter that records what it is asked to start, and runs it on a thread as usual.
  int workers_asked = 0;
  const DownloadRunner runner{
      scripted_job({}, fs::path("/d"), calls),
      [&workers_asked](std::function<void()> body) {
        ++workers_asked;
        return download::start_detached_thread(std::move(body));
      }};
  const auto refused = start_download(app, state, "u", runner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no window to send to");
  EXPECT_EQ(state.active_download_id(), std::nullopt);
  // No worker: the job never ran and nothing else was sent; only the header was written.
  EXPECT_EQ(workers_asked, 0);
  EXPECT_EQ(calls->count.load(), 0);
  EXPECT_TRUE(app->payloads().empty());
  EXPECT_EQ(read_file(log_file()), header(1, "u"));
}

TEST_F(CommandsTest, AWorkerThatCannotBeStartedEndsTheDownloadAsFailed) {
  auto calls = std::make_shared<JobCalls>();
  const DownloadRunner runner{
      scripted_job({}, fs::path("/d"), calls),
      [](std::function<void()>) -> std::expected<void, download::SystemError> {
        return std::unexpected(
            download::SystemError::with_message("Resource temporarily unavailable (os error 11)"));
      }};
  const auto refused = start_download(app, state, "u", runner);
  const std::string text =
      "Не удалось запустить загрузку: Resource temporarily unavailable (os error 11)";
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), text);
  EXPECT_EQ(state.active_download_id(), std::nullopt);
  EXPECT_EQ(calls->count.load(), 0);
  EXPECT_EQ(app->payloads(), (std::vector<std::string>{started(1, log_file()), failed(1, text)}));
  EXPECT_EQ(read_file(log_file()), header(1, "u") + "[result] error " + text + "\n");

  run_to_end("u", scripted_job({}, fs::path("/d/f")));
  EXPECT_EQ(app->payloads()[2], started(2, log_file()));
}

TEST_F(CommandsTest, UnusableLocksRefuseTheCommands) {
  {
    AppState other = AppState::create();
    try {
      auto held = other.inner->log_lock.lock();
      throw std::runtime_error("failure while holding the log lock");
    } catch (const std::runtime_error&) {
    }
    const auto refused = start_download(
        app, other, "u",
        DownloadRunner{scripted_job({}, fs::path("/d")), download::start_detached_thread});
    EXPECT_EQ(refused.error().message(), "Не удалось подготовить лог");
    EXPECT_EQ(other.active_download_id(), std::nullopt);  // the slot was given back
  }
  try {
    auto held = state.inner->active_download.lock();
    throw std::runtime_error("failure while holding the slot lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start("u", scripted_job({}, fs::path("/d"))).error().message(), kStateUnavailable);
  EXPECT_EQ(cancel_download(state).error().message(), kStateUnavailable);
  EXPECT_TRUE(app->payloads().empty());
}

}  // namespace
}  // namespace host
