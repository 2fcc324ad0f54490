// The page reads the payloads exactly as the host writes them: the host's own serializer on one
// side, the page model on the other.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/download_payload.hpp"
#include "page/page_model.hpp"
#include "page/payload.hpp"
#include "page_test_support.hpp"

namespace page {
namespace {

namespace hp = host::payload;

// handle_event compares the name and ignores one it does not know, so a mismatch would lose the
// payloads without an error.
TEST(HostWire, EventNamesAgree) { EXPECT_EQ(kDownloadStateEvent, host::kDownloadStateEvent); }

TEST(HostWire, EveryVariantReadsBackFieldForField) {
  // An unreadable payload is reported here and replaced by an empty Status. The std::get at the
  // call then throws for another type, or the text comparison fails, so an empty optional is never
  // dereferenced.
  const auto read = [](const host::DownloadPayload& p) {
    // The view points into a temporary string that lives to the end of this statement; the payload
    // read from it owns its texts.
    auto payload = read_payload(std::string_view(host::serialize_payload(p)));
    EXPECT_TRUE(payload) << host::serialize_payload(p);
    return payload.value_or(payload::Status{});
  };

  const auto started = std::get<payload::Started>(read(hp::Started{3, "/tmp/Кадрон-developer.log"}));
  EXPECT_EQ(started.id, 3u);
  EXPECT_EQ(started.log_path, "/tmp/Кадрон-developer.log");

  const auto status = std::get<payload::Status>(read(hp::Status{3, "Запуск yt-dlp…"}));
  EXPECT_EQ(status.message, "Запуск yt-dlp…");

  const auto progress = std::get<payload::Progress>(read(hp::Progress{3, 42.5, 0.1 + 0.2, 1048576}));
  EXPECT_EQ(progress.percent, 42.5);
  EXPECT_EQ(progress.eta_seconds, 0.1 + 0.2);  // the shortest form reads back to the same double
  EXPECT_EQ(progress.speed_bytes, 1048576);

  // The stream is an enum on the host's side and a plain text on the page's. The quotes, tab and
  // backslash check that escaping and parsing undo each other.
  const auto log = std::get<payload::Log>(
      read(hp::Log{3, download::OutputStream::Stderr, "ERROR: \"x\"\t\\ y"}));
  EXPECT_EQ(log.source, "stderr");
  EXPECT_EQ(log.line, "ERROR: \"x\"\t\\ y");

  const auto completed =
      std::get<payload::Completed>(read(hp::Completed{3, "Загрузка завершена", "/d/v.mp4"}));
  EXPECT_EQ(completed.message, "Загрузка завершена");
  EXPECT_EQ(completed.output_path, "/d/v.mp4");
  // An absent path has to arrive as an explicit null, since the reader refuses a completed payload
  // without the key.
  EXPECT_EQ(std::get<payload::Completed>(read(hp::Completed{3, "m", std::nullopt})).output_path,
            std::nullopt);

  EXPECT_EQ(std::get<payload::Cancelled>(read(hp::Cancelled{3, "Отменено"})).message, "Отменено");

  const auto failed =
      std::get<payload::Failed>(read(hp::Failed{3, "Ошибка при загрузке", "Видео недоступно."}));
  EXPECT_EQ(failed.title, "Ошибка при загрузке");
  EXPECT_EQ(failed.message, "Видео недоступно.");
}

// JSON has no form for NaN or infinity, and a lone 0xFF byte is not valid UTF-8. The payload must
// still arrive: the numbers read as 0, and the byte becomes U+FFFD, three bytes in UTF-8.
TEST(HostWire, WhatTheHostCannotWriteArrivesAsUnknownOrReplaced) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto progress = read_payload(std::string_view(
      host::serialize_payload(hp::Progress{1, 5, nan, std::numeric_limits<double>::infinity()})));
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<payload::Progress>(*progress).percent, 5);
  EXPECT_EQ(std::get<payload::Progress>(*progress).eta_seconds, 0);
  EXPECT_EQ(std::get<payload::Progress>(*progress).speed_bytes, 0);

  const auto completed = read_payload(std::string_view(
      host::serialize_payload(hp::Completed{1, "Загрузка завершена", "/d/bad\xff.mp4"})));
  ASSERT_TRUE(completed);
  EXPECT_EQ(std::get<payload::Completed>(*completed).output_path, "/d/bad\xEF\xBF\xBD.mp4");
}

// Runs one download through the model by way of handle_event and compares the final state as a
// whole, so a field that should have been left or cleared counts as much as one that was set.
TEST(HostWire, AWholeDownloadAsTheHostSendsIt) {
  test::FakeHost fake;
  PageModel model(fake);
  model.on_url_change("https://example.org/v");
  model.on_start();
  // The order exercises the status rules: the extracting line comes at 0 percent and puts a hint
  // in the status, the next Status replaces it, and Completed has the last word.
  const std::vector<host::DownloadPayload> sent = {
      hp::Started{1, "/tmp/Кадрон-developer.log"},
      hp::Log{1, download::OutputStream::Stdout,
              "[bootstrap] using embedded yt-dlp (bundled at compile time)"},
      hp::Status{1, "Запуск yt-dlp…"},
      hp::Log{1, download::OutputStream::Stdout, "[generic] Extracting URL: https://example.org/v"},
      hp::Status{1, "Загрузка…"},
      hp::Progress{1, 50, 10, 1000},
      hp::Completed{1, "Загрузка завершена", "/d/v.mp4"},
  };
  for (const auto& p : sent) {
    model.handle_event(host::kDownloadStateEvent, host::serialize_payload(p));
  }
  // The reply to the start comes after the download is over. A success must change nothing, as
  // Started has already lowered the pending flag.
  fake.succeed(0);

  PageState expected;
  expected.url = "https://example.org/v";
  expected.status_message = "Загрузка завершена";
  expected.progress_percent = 100;
  // Completed sets the percent to 100 but keeps the last reported time and speed, so 10 and 1000
  // from the progress payload remain.
  expected.eta_seconds = 10;
  expected.speed_bytes = 1000;
  expected.downloaded_file_path = "/d/v.mp4";
  // Status and progress leave no trace in the log: two Log payloads and the closing result line
  // make three lines.
  expected.log_lines = test::lines_of({
      "[stdout] [bootstrap] using embedded yt-dlp (bundled at compile time)",
      "[stdout] [generic] Extracting URL: https://example.org/v",
      "[result] Загрузка завершена",
  });
  expected.log_path = "/tmp/Кадрон-developer.log";
  expected.last_end = page::DownloadEnd{1, page::EndKind::Completed};
  EXPECT_EQ(model.state(), expected);
}

}  // namespace
}  // namespace page
