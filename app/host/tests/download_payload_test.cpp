/*
 * Pins the exact JSON text that a download payload turns into, and how it reaches the shell. The
 * serialization tests compare whole strings for the payload kinds, for extreme and non-finite
 * numbers and for broken UTF-8. The emit tests send through a RecordingApp, which keeps what it
 * was sent and can be told to refuse payloads containing a given text. A refusal comes back to the
 * caller of emit_download, while emit_download_log carries on without it.
 */
#include "host/download_payload.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_app.hpp"

namespace host {
namespace {

using download::OutputStream;

struct WireCase {
  // Only labels a failure; the comparison does not use it.
  const char* name;
  DownloadPayload payload;
  std::string json;
};

TEST(DownloadPayloadTest, EachKindHasItsExactWireForm) {
  const WireCase cases[] = {
      {"started", payload::Started{1, "/tmp/Кадрон-developer.log"},
       R"({"type":"started","id":1,"logPath":"/tmp/Кадрон-developer.log"})"},
      {"status", payload::Status{2, "Загрузка…"},
       R"({"type":"status","id":2,"message":"Загрузка…"})"},
      {"progress", payload::Progress{3, 42.5, 12, 1048576},
       R"({"type":"progress","id":3,"percent":42.5,"etaSeconds":12.0,"speedBytes":1048576.0})"},
      {"progress with unknown time and speed", payload::Progress{3, 0.1, 0, 0},
       R"({"type":"progress","id":3,"percent":0.1,"etaSeconds":0.0,"speedBytes":0.0})"},
      {"completed", payload::Completed{4, "Загрузка завершена", "/home/u/Downloads/a b.mp4"},
       R"({"type":"completed","id":4,"message":"Загрузка завершена","outputPath":"/home/u/Downloads/a b.mp4"})"},
      {"completed without a path", payload::Completed{4, "Загрузка завершена", std::nullopt},
       R"({"type":"completed","id":4,"message":"Загрузка завершена","outputPath":null})"},
      {"cancelled", payload::Cancelled{5, "Отменено"},
       R"({"type":"cancelled","id":5,"message":"Отменено"})"},
      {"log from stdout", payload::Log{6, OutputStream::Stdout, "[network] no proxy detected"},
       R"({"type":"log","id":6,"source":"stdout","line":"[network] no proxy detected"})"},
      {"log from stderr with escapes",
       payload::Log{7, OutputStream::Stderr, "ERROR: \"x\"\t\\ \x01"},
       R"({"type":"log","id":7,"source":"stderr","line":"ERROR: \"x\"\t\\ \u0001"})"},
      {"failed with the largest id",
       payload::Failed{18446744073709551615u, "Ошибка при загрузке", "a\nb"},
       R"({"type":"failed","id":18446744073709551615,"title":"Ошибка при загрузке","message":"a\nb"})"},
  };
  for (const auto& c : cases) {
    // Compared as text, not as parsed JSON, so that key order and number form count too: an eta of
    // 12 has to come out as 12.0, and the largest 64-bit id has to keep all its digits.
    EXPECT_EQ(serialize_payload(c.payload), c.json) << c.name;
  }
}

TEST(DownloadPayloadTest, NumbersAreShortestRoundTripAndNonFiniteOnesAreNull) {
  // Both ends of the double range are here, and 0.30000000000000004, which needs 17 significant
  // digits.
  const double values[] = {1.0 / 3.0,     99.99999999999999,  5e-324, 1.7976931348623157e308,
                           123456789.125, 0.30000000000000004};
  for (const double value : values) {
    const std::string wire = serialize_payload(payload::Progress{1, value, value, value});
    const auto parsed = nlohmann::json::parse(wire);
    // No tolerance: a digit too few would parse to a neighbouring double.
    EXPECT_EQ(parsed["percent"].get<double>(), value) << wire;
  }
  // Parsing back cannot tell the shortest form from a longer one, so the text itself is checked:
  // 16 digits are enough for 1/3.
  EXPECT_EQ(
      serialize_payload(payload::Progress{1, 1.0 / 3.0, 0.1, 2.5}),
      R"({"type":"progress","id":1,"percent":0.3333333333333333,"etaSeconds":0.1,"speedBytes":2.5})");

  // JSON has no literal for NaN or the infinities, so null takes their place.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_payload(payload::Progress{9, nan, inf, -inf}),
            R"({"type":"progress","id":9,"percent":null,"etaSeconds":null,"speedBytes":null})");
}

TEST(DownloadPayloadTest, InvalidUtf8InATextBecomesTheReplacementCharacter) {
  // The byte 0xFF occurs in no valid UTF-8. It alone is replaced; the rest of the path stays.
  EXPECT_EQ(serialize_payload(payload::Started{1, "/tmp/bad\xff/x.log"}),
            R"({"type":"started","id":1,"logPath":"/tmp/bad�/x.log"})");
}

TEST(DownloadPayloadTest, EmitSendsTheStateEventAndPassesTheShellFailureOn) {
  host_test::RecordingApp app;
  ASSERT_TRUE(emit_download(app, payload::Cancelled{3, "Отменено"}).has_value());
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "download://state");
  EXPECT_EQ(events[0].json, R"({"type":"cancelled","id":3,"message":"Отменено"})");

  // The quoted word matches the type value of the next payload.
  app.fail_when_containing("\"status\"", "window is gone");
  const auto refused = emit_download(app, payload::Status{3, "Завершение…"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "window is gone");
}

TEST(DownloadPayloadTest, EmitLogSendsAStdoutLineAndIgnoresAFailure) {
  host_test::RecordingApp app;
  emit_download_log(app, 8, "[bootstrap] x");
  EXPECT_EQ(app.payloads(),
            std::vector<std::string>{
                R"({"type":"log","id":8,"source":"stdout","line":"[bootstrap] x"})"});

  app.fail_when_containing("\"log\"", "no listeners");
  emit_download_log(app, 8, "lost");
  // Still the one payload from before: the refused line is not recorded, and the call returned
  // normally.
  EXPECT_EQ(app.payloads().size(), 1u);
}

}  // namespace
}  // namespace host
