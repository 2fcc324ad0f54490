/*
 * Pins down which JSON messages read_payload accepts and what it makes of them. Accepted input
 * gives a variant with one alternative per message type, and anything else gives an empty result.
 * The tests check for a result and its alternative before they read the fields. Rejected input is
 * gathered in one table at the end, which also marks the limits of what the earlier tests allow.
 */
#include "page/payload.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace page {
namespace {

TEST(ReadPayload, ReadsEveryVariantOfTheWire) {
  const auto started = read_payload(R"({"type":"started","id":1,"logPath":"/tmp/Кадрон-developer.log"})");
  // A failed ASSERT leaves the test here, so the lines below never dereference an empty result or
  // ask std::get for the wrong alternative, which would throw.
  ASSERT_TRUE(started && std::holds_alternative<payload::Started>(*started));
  EXPECT_EQ(std::get<payload::Started>(*started).id, 1u);
  EXPECT_EQ(std::get<payload::Started>(*started).log_path, "/tmp/Кадрон-developer.log");

  const auto progress =
      read_payload(R"({"type":"progress","id":2,"percent":42.5,"etaSeconds":12.0,"speedBytes":1048576.0})");
  ASSERT_TRUE(progress && std::holds_alternative<payload::Progress>(*progress));
  const auto& p = std::get<payload::Progress>(*progress);
  EXPECT_EQ(p.id, 2u);
  // Exact comparison holds because 42.5, 12 and 1048576 have exact binary forms.
  EXPECT_EQ(p.percent, 42.5);
  EXPECT_EQ(p.eta_seconds, 12.0);
  EXPECT_EQ(p.speed_bytes, 1048576.0);

  // The raw string keeps its backslashes, so the JSON parser is what turns them into a real quote
  // and a real tab. The expected text below holds those characters themselves.
  const auto log = read_payload(R"({"type":"log","id":3,"source":"stderr","line":"a \"quoted\"\tline"})");
  ASSERT_TRUE(log && std::holds_alternative<payload::Log>(*log));
  EXPECT_EQ(std::get<payload::Log>(*log).source, "stderr");
  EXPECT_EQ(std::get<payload::Log>(*log).line, "a \"quoted\"\tline");

  const auto completed =
      read_payload(R"({"type":"completed","id":4,"message":"Загрузка завершена","outputPath":"/d/v.mp4"})");
  ASSERT_TRUE(completed && std::holds_alternative<payload::Completed>(*completed));
  EXPECT_EQ(std::get<payload::Completed>(*completed).output_path, "/d/v.mp4");

  const auto no_file =
      read_payload(R"({"type":"completed","id":4,"message":"Загрузка завершена","outputPath":null})");
  ASSERT_TRUE(no_file && std::holds_alternative<payload::Completed>(*no_file));
  // A null path is a valid answer meaning no file. Leaving the key out is not: the table of
  // malformed messages has that case.
  EXPECT_EQ(std::get<payload::Completed>(*no_file).output_path, std::nullopt);

  const auto failed =
      read_payload(R"({"type":"failed","id":5,"title":"Ошибка при загрузке","message":"Видео недоступно."})");
  ASSERT_TRUE(failed && std::holds_alternative<payload::Failed>(*failed));
  EXPECT_EQ(std::get<payload::Failed>(*failed).title, "Ошибка при загрузке");
  EXPECT_EQ(std::get<payload::Failed>(*failed).message, "Видео недоступно.");

  EXPECT_TRUE(read_payload(R"({"type":"status","id":6,"message":"Загрузка…"})"));
  EXPECT_TRUE(read_payload(R"({"type":"cancelled","id":7,"message":"Отменено"})"));
}

TEST(ReadPayload, ProgressNumbersSentAsNullOrLeftOutAreUnknown) {
  // Here etaSeconds is null and speedBytes is absent, and both must read as 0, the value for which
  // the progress panel hides its line.
  const auto p = read_payload(R"({"type":"progress","id":7,"percent":10,"etaSeconds":null})");
  ASSERT_TRUE(p && std::holds_alternative<payload::Progress>(*p));
  EXPECT_EQ(std::get<payload::Progress>(*p).percent, 10);
  EXPECT_EQ(std::get<payload::Progress>(*p).eta_seconds, 0);
  EXPECT_EQ(std::get<payload::Progress>(*p).speed_bytes, 0);
}

TEST(ReadPayload, KeepsIdsOfEverySize) {
  // This is 2^64 - 1, the largest unsigned 64-bit value. It does not fit a signed integer, and a
  // double would round it up to 2^64, so the id has to be read as unsigned all the way.
  const auto p = read_payload(R"({"type":"status","id":18446744073709551615,"message":"m"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(payload_id(*p), 18446744073709551615u);
  // The same number written with a fraction of zero.
  const auto q = read_payload(R"({"type":"status","id":7.0,"message":"m"})");
  ASSERT_TRUE(q);
  // A float token passes as an id when its value is whole; 1.5 is among the malformed ones.
  EXPECT_EQ(payload_id(*q), 7u);
}

TEST(ReadPayload, TakesParsedJsonOfEitherKind) {
  nlohmann::ordered_json ordered = {{"type", "log"}, {"id", 9}, {"source", "stdout"}, {"line", "x"}};
  const auto from_ordered = read_payload(ordered);
  ASSERT_TRUE(from_ordered && std::holds_alternative<payload::Log>(*from_ordered));
  // Dumping and parsing again gives the same message as a plain nlohmann::json, a different type
  // from ordered_json.
  const auto from_plain = read_payload(nlohmann::json::parse(ordered.dump()));
  ASSERT_TRUE(from_plain && std::holds_alternative<payload::Log>(*from_plain));
  EXPECT_EQ(std::get<payload::Log>(*from_plain).line, "x");
}

class Malformed : public testing::TestWithParam<const char*> {};

TEST_P(Malformed, IsNotAPayload) { EXPECT_FALSE(read_payload(std::string_view(GetParam()))); }

// The rows go from text that does not parse (empty, plain words, a missing closing brace), through
// JSON that is not an object, to a bad type or id, and then to fields missing or of the wrong kind
// for their message type. No name generator is given, so cases are numbered by position, and a row
// put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    testing::Values("", "not json", R"({"type":"status","id":7,"message":"m")", "null", "\"started\"",
                    "[1,2]", R"({"type":"paused","id":7})", R"({"id":7,"message":"m"})",
                    R"({"type":7,"id":7,"message":"m"})", R"({"type":"status","message":"m"})",
                    R"({"type":"status","id":-1,"message":"m"})",
                    R"({"type":"status","id":1.5,"message":"m"})",
                    R"({"type":"status","id":"7","message":"m"})",
                    R"({"type":"status","id":7})", R"({"type":"status","id":7,"message":null})",
                    R"({"type":"started","id":7})", R"({"type":"started","id":7,"logPath":3})",
                    R"({"type":"log","id":7,"line":"x"})", R"({"type":"log","id":7,"source":"stdout"})",
                    R"({"type":"completed","id":7,"message":"m"})",
                    R"({"type":"completed","id":7,"message":"m","outputPath":5})",
                    R"({"type":"cancelled","id":7})", R"({"type":"failed","id":7,"message":"m"})",
                    R"({"type":"failed","id":7,"title":"t"})"));

}  // namespace
}  // namespace page
