/*
 * Feeds JSON download payloads to a PageState and compares the whole resulting state with one
 * built by hand, so a field changed by mistake fails a test just as a missed change does. Payload
 * text goes through read_payload and then apply_download_payload, and several in a row carry the
 * state from one to the next. Most of the rules turn on the followed id: a started payload sets
 * it, a final payload clears it, and in between payloads of other downloads are stale. The later
 * tests call the hint, start, reset and link-trimming functions directly or through log payloads.
 */
#include "page/page_state.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "page_test_support.hpp"

namespace page {
namespace {

using namespace page::test;

// Takes the state by value, so the caller's copy stays usable as the "before" side of a
// comparison. Text that read_payload turns down gives the state back untouched, which looks the
// same as a payload that was read but refused; a test that must tell them apart calls the two
// functions itself.
PageState applied(PageState state, const std::string& json) {
  if (auto p = read_payload(std::string_view(json))) (void)apply_download_payload(state, std::move(*p));
  return state;
}

// Folds from left to right: a payload sees the id, progress and status that those before it left,
// so the order in the list is part of the test.
PageState applied_all(PageState state, std::initializer_list<std::string> jsons) {
  for (const auto& json : jsons) state = applied(std::move(state), json);
  return state;
}

// The starting state is a function because the test needs it twice, once to edit into the expected
// state and once to apply the payload to. The changes function lists the complete effect; a field
// it leaves out is thereby expected to stay as it was.
struct PayloadCase {
  const char* name;
  std::function<PageState()> before;
  std::string payload;
  std::function<void(PageState&)> changes;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadEffect : public testing::TestWithParam<PayloadCase> {};

// Both sides start from the same state, and the comparison covers the whole PageState, not just
// the fields that the case names.
TEST_P(PayloadEffect, ChangesExactlyItsFields) {
  const PayloadCase& c = GetParam();
  PageState expected = c.before();
  c.changes(expected);
  EXPECT_EQ(applied(c.before(), c.payload), expected);
}

// The log case carries "Retrying", a text that has a hint, yet expects the status to stay:
// following7 starts with progress above zero, and hints replace the status only at zero.
INSTANTIATE_TEST_SUITE_P(
    Table, PayloadEffect,
    testing::Values(
        PayloadCase{"started_takes_id_and_log_path_and_clears_error_and_file",
                    [] {
                      PageState s;
                      prepare_for_start(s);
                      // Set after prepare_for_start, which clears both the error and the file. Set
                      // earlier, they would be gone before the payload came, and the case could
                      // not show that "started" clears them.
                      s.error_message = "x";
                      s.downloaded_file_path = "/old";
                      return s;
                    },
                    started(1, "/tmp/log"),
                    [](PageState& s) {
                      s.current_download_id = 1;
                      s.is_downloading = true;
                      s.error_message.reset();
                      s.downloaded_file_path.reset();
                      s.log_path = "/tmp/log";
                    }},
        PayloadCase{"status_replaces_the_status_line", following7, status(7, "Завершение…"),
                    [](PageState& s) { s.status_message = "Завершение…"; }},
        PayloadCase{"progress_sets_all_three_numbers", following7, progress(7, 55.5, 0, 1.5),
                    [](PageState& s) {
                      s.progress_percent = 55.5;
                      s.eta_seconds = 0;
                      s.speed_bytes = 1.5;
                    }},
        PayloadCase{"progress_with_null_numbers_reads_them_as_unknown", following7,
                    R"({"type":"progress","id":7,"percent":10,"etaSeconds":null,"speedBytes":null})",
                    [](PageState& s) {
                      s.progress_percent = 10;
                      // A null is stored as 0, so in the state an unknown time or speed cannot be
                      // told from a real zero, such as the eta of 0 in the case above.
                      s.eta_seconds = 0;
                      s.speed_bytes = 0;
                    }},
        PayloadCase{"log_appends_with_its_source_and_after_progress_leaves_the_status", following7,
                    log(7, "[download] Retrying (1/3)", "stderr"),
                    [](PageState& s) { s.log_lines.append("[stderr] [download] Retrying (1/3)"); }},
        PayloadCase{"completed_ends_with_the_file_a_full_bar_and_a_result_line", following7,
                    completed(7, "/home/u/Downloads/v.mp4"),
                    [](PageState& s) {
                      s.is_downloading = false;
                      s.status_message = "Загрузка завершена";
                      s.downloaded_file_path = "/home/u/Downloads/v.mp4";
                      s.error_message.reset();
                      // The bar is set to 100 whatever the last progress said, while eta and speed
                      // are not listed and so keep their last values.
                      s.progress_percent = 100;
                      s.log_lines.append("[result] Загрузка завершена");
                      // Forgetting the id is what lets payloads of any id be taken afterwards,
                      // late log lines of this download among them. The id lives on in last_end.
                      s.current_download_id.reset();
                      s.last_end = DownloadEnd{7, EndKind::Completed};
                    }},
        PayloadCase{"completed_with_a_null_path_ends_without_a_file", following7,
                    completed_without_file(7),
                    [](PageState& s) {
                      s.is_downloading = false;
                      s.status_message = "Загрузка завершена";
                      s.error_message.reset();
                      s.progress_percent = 100;
                      s.log_lines.append("[result] Загрузка завершена");
                      s.current_download_id.reset();
                      s.last_end = DownloadEnd{7, EndKind::Completed};
                    }},
        PayloadCase{"cancelled_ends_and_zeroes_the_numbers", following7, cancelled(7),
                    [](PageState& s) {
                      s.is_downloading = false;
                      s.status_message = "Отменено";
                      s.error_message.reset();
                      // Unlike a completed or failed end, a cancelled one puts all three numbers
                      // back to zero.
                      s.progress_percent = 0;
                      s.eta_seconds = 0;
                      s.speed_bytes = 0;
                      s.log_lines.append("[result] Отменено");
                      s.current_download_id.reset();
                      s.last_end = DownloadEnd{7, EndKind::Cancelled};
                    }},
        PayloadCase{"failed_shows_title_and_message_and_keeps_the_numbers",
                    [] {
                      PageState s = following7();
                      // Seeded so that the reset expected below has something to clear.
                      s.downloaded_file_path = "/stale";
                      return s;
                    },
                    failed(7, "Видео недоступно."),
                    [](PageState& s) {
                      s.is_downloading = false;
                      s.status_message = "Ошибка при загрузке";
                      s.error_message = "Видео недоступно.";
                      s.downloaded_file_path.reset();
                      // A failure is logged under "[error]" with the host's message, where the
                      // other two ends write "[result]" and their status line. Percent, eta and
                      // speed are left out of the list because they must survive.
                      s.log_lines.append("[error] Видео недоступно.");
                      s.current_download_id.reset();
                      s.last_end = DownloadEnd{7, EndKind::Failed};
                    }}),
    ByName{});

class IgnoredWhileFollowing7 : public testing::TestWithParam<std::string> {};

// A payload may be dropped at either of two stages: read_payload gives nothing, or
// apply_download_payload returns false. The test accepts both, but the state must come out equal
// to a fresh following7 either way.
TEST_P(IgnoredWhileFollowing7, ChangesNothing) {
  PageState state = following7();
  if (auto p = read_payload(std::string_view(GetParam()))) {
    EXPECT_FALSE(apply_download_payload(state, std::move(*p)));
  }
  EXPECT_EQ(state, following7());
}

// Payloads of other ids, both above and below 7, are mixed with malformed ones: an unknown type, a
// missing type, message or id, and JSON that is not an object.
INSTANTIATE_TEST_SUITE_P(Table, IgnoredWhileFollowing7,
                         testing::Values(progress(8, 99, 1, 1), status(6, "чужой"),
                                         log(8, "Extracting URL"), completed(8, "/x"),
                                         cancelled(8), failed(8, "m"), R"({"type":"paused","id":7})",
                                         R"({"id":7,"message":"m"})", R"({"type":"status","id":7})",
                                         R"({"type":"status","message":"m"})", "\"started\"",
                                         "null"));

TEST(Payloads, AStartedOfAnotherIdIsTakenAndFollowedFromThenOn) {
  // Once 8 is followed, progress for 7 is stale: its 80 is dropped and the percent stays at the 42
  // that following7 began with. It also shows that "started" itself does not zero the progress;
  // prepare_for_start does that.
  const PageState s = applied_all(following7(), {started(8, "/tmp/new.log"),
                                                 progress(7, 80, 3, 9), status(8, "Запуск yt-dlp…")});
  EXPECT_EQ(s.current_download_id, 8u);
  EXPECT_EQ(s.log_path, "/tmp/new.log");
  EXPECT_EQ(s.progress_percent, 42);
  EXPECT_EQ(s.status_message, "Запуск yt-dlp…");
}

// Ids are compared for equality, not order, so 6 replaces 7 although it is smaller.
TEST(Payloads, AnOlderStartedIsTakenToo) {
  EXPECT_EQ(applied(following7(), started(6)).current_download_id, 6u);
}

class LateLine : public testing::TestWithParam<std::string> {};

// The final payload has cleared the followed id, so a line with id 7 is no longer compared with
// anything and gets through.
TEST_P(LateLine, OfTheEndedDownloadIsStillAppended) {
  const PageState s = applied_all(following7(), {GetParam(), log(7, "late line", "stderr")});
  // One line comes from following7, one is the result or error line that the final payload adds,
  // and the third is the late one, at index 2.
  ASSERT_EQ(s.log_lines.size(), 3u);
  EXPECT_EQ(s.log_lines.line(2), "[stderr] late line");
}

INSTANTIATE_TEST_SUITE_P(Finals, LateLine,
                         testing::Values(completed(7, "/f"), cancelled(7), failed(7, "m")));

TEST(Payloads, EveryIdIsTakenWhileNoneIsFollowed) {
  // Before any "started", and after a final payload, which forgets the id.
  EXPECT_EQ(applied(PageState{}, status(99, "чей-то")).status_message, "чей-то");
  const PageState ended = applied_all(following7(), {cancelled(7), status(3, "другой")});
  EXPECT_EQ(ended.status_message, "другой");
}

TEST(Payloads, AWholeDownloadFromStartToTheSavedFile) {
  PageState start;
  start.url = "u";
  prepare_for_start(start);
  const PageState s = applied_all(
      start, {started(1, "/tmp/l"),
              log(1, "[bootstrap] using embedded yt-dlp (bundled at compile time)"),
              log(1, "[youtube] Extracting URL: u"), status(1, "Загрузка…"),
              progress(1, 50, 10, 1000), completed(1, "/d/v.mp4")});
  // Built from a default PageState, so whatever is not set below must be back at its default at
  // the end, including is_downloading and the followed id.
  PageState expected;
  expected.url = "u";
  expected.status_message = "Загрузка завершена";
  expected.progress_percent = 100;
  // Eta and speed are those of the last progress payload, since completing a download changes the
  // percent alone among the numbers.
  expected.eta_seconds = 10;
  expected.speed_bytes = 1000;
  expected.downloaded_file_path = "/d/v.mp4";
  expected.log_lines = lines_of({"[stdout] [bootstrap] using embedded yt-dlp (bundled at compile time)",
                                 "[stdout] [youtube] Extracting URL: u", "[result] Загрузка завершена"});
  expected.log_path = "/tmp/l";
  expected.last_end = DownloadEnd{1, EndKind::Completed};
  EXPECT_EQ(s, expected);
}

// An empty current means that no download is followed, and then nothing is stale.
struct StaleCase {
  std::optional<std::uint64_t> current;
  std::string payload;
  bool stale;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.payload; }

class Stale : public testing::TestWithParam<StaleCase> {};

TEST_P(Stale, OnlyOtherIdsOfAFollowedDownloadThatAreNotStarts) {
  PageState state;
  state.current_download_id = GetParam().current;
  const auto p = read_payload(std::string_view(GetParam().payload));
  // Stops the test here if the payload could not be read, because the next line dereferences it.
  ASSERT_TRUE(p);
  EXPECT_EQ(is_stale_payload(state, *p), GetParam().stale) << GetParam().payload;
}

// Id 0 is an ordinary id, not a mark for "none": with 7 followed, a payload of 0 is stale, and
// with 0 followed it is current. A "started" is not stale whether its id is higher or lower.
INSTANTIATE_TEST_SUITE_P(Table, Stale,
                         testing::Values(StaleCase{std::nullopt, progress(3, 1, 1, 1), false},
                                         StaleCase{7, progress(7, 1, 1, 1), false},
                                         StaleCase{7, progress(8, 1, 1, 1), true},
                                         StaleCase{7, log(6, "x"), true},
                                         StaleCase{7, failed(0, "m"), true},
                                         StaleCase{7, started(8), false},
                                         StaleCase{7, started(6), false},
                                         StaleCase{0, status(0, "m"), false}));

struct HintCase {
  const char* line;
  std::optional<std::string_view> hint;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class Hint : public testing::TestWithParam<HintCase> {};

TEST_P(Hint, FirstMatchingSubstringCaseSensitive) {
  EXPECT_EQ(hint_for_log_line(GetParam().line), GetParam().hint) << GetParam().line;
}

// When two texts match, the order of the rules decides, not the place in the line: "Retrying after
// Extracting URL" gets the hint for "Extracting URL" although "Retrying" stands first.
INSTANTIATE_TEST_SUITE_P(
    Table, Hint,
    testing::Values(HintCase{"[generic] Extracting URL: https://x", "Подготавливаем запрос к видео..."},
                    HintCase{"[youtube] abc: Downloading webpage",
                             "Сайт отвечает медленно, получаем страницу видео..."},
                    HintCase{"[download] Got error. Retrying (1/10)...",
                             "Сайт не ответил вовремя, повторяем запрос..."},
                    HintCase{"Retrying after Extracting URL", "Подготавливаем запрос к видео..."},
                    HintCase{"Downloading webpage, Retrying",
                             "Сайт отвечает медленно, получаем страницу видео..."},
                    HintCase{"extracting url", std::nullopt}, HintCase{"retrying", std::nullopt},
                    HintCase{"", std::nullopt}));

struct HintProgressCase {
  double percent;
  const char* status;
};

void PrintTo(const HintProgressCase& c, std::ostream* os) { *os << "percent " << c.percent; }

class HintUntilProgress : public testing::TestWithParam<HintProgressCase> {};

// The line is appended to the log in all cases; the percent decides only whether its hint also
// replaces the status.
TEST_P(HintUntilProgress, ReplacesTheStatusOnlyAtZero) {
  PageState before = following7();
  before.progress_percent = GetParam().percent;
  const PageState s = applied(before, log(7, "Retrying (2/10)", "stderr"));
  EXPECT_EQ(s.status_message, GetParam().status);
  EXPECT_EQ(s.log_lines.line(s.log_lines.size() - 1), "[stderr] Retrying (2/10)");
}

// The 0.1 case pins the comparison to exactly zero: a percent rounded to a whole number first
// would still count as zero and let the hint through.
INSTANTIATE_TEST_SUITE_P(Table, HintUntilProgress,
                         testing::Values(HintProgressCase{0, "Сайт не ответил вовремя, повторяем запрос..."},
                                         HintProgressCase{0.1, "Загрузка…"},
                                         HintProgressCase{100, "Загрузка…"}));

// The source here is "Retrying" and the line is "plain", so a search over the prefixed text would
// find a hint. The percent is set to 0 because otherwise the status would stay for that other
// reason.
TEST(HintRule, TestsTheRawLineNotTheSourcePrefix) {
  PageState before = following7();
  before.progress_percent = 0;
  EXPECT_EQ(applied(before, log(7, "plain", "Retrying")).status_message, "Загрузка…");
}

TEST(HintRule, ALaterStatusPayloadWins) {
  PageState before = following7();
  before.progress_percent = 0;
  const PageState s = applied_all(before, {log(7, "Retrying (2/10)"), status(7, "Загрузка…")});
  EXPECT_EQ(s.status_message, "Загрузка…");
}

// The expected state is copied before the call, as prepare_for_start edits its argument in place.
// The link and the id 7 are not touched in the copy, so they must survive; the id changes when the
// next "started" comes.
TEST(ScreenChanges, PrepareForStartClearsThePreviousDownloadButNotTheLinkOrTheFollowedId) {
  PageState done = following7();
  done.is_downloading = false;
  done.downloaded_file_path = "/f";
  PageState expected = done;
  expected.error_message.reset();
  expected.downloaded_file_path.reset();
  expected.progress_percent = 0;
  expected.eta_seconds = 0;
  expected.speed_bytes = 0;
  expected.log_lines = LogLines{};
  expected.log_path.reset();
  expected.status_message = "Получение информации о видео...";
  prepare_for_start(done);
  EXPECT_EQ(done, expected);
}

// Just three fields change. The followed id stays, so if the host refuses a second start, payloads
// of the download already running are still taken.
TEST(ScreenChanges, AFailedStartEndsTheDownloadWithTheHostsText) {
  PageState s = following7();
  PageState expected = s;
  expected.is_downloading = false;
  expected.status_message = "Ошибка при загрузке";
  expected.error_message = "Загрузка уже выполняется";
  start_failed(s, "Загрузка уже выполняется");
  EXPECT_EQ(s, expected);
}

// Goes further than prepare_for_start: the link and the followed id are cleared too, so payloads
// of any id are taken again.
TEST(ScreenChanges, ResetReturnsToAFreshPageButKeepsTheScreen) {
  PageState s = following7();
  s.screen = Screen::Log;
  s.downloaded_file_path = "/f";
  reset_screen(s);
  PageState fresh;
  fresh.screen = Screen::Log;
  EXPECT_EQ(s, fresh);
}

// An empty link means that nothing was left after trimming, so there is nothing to start.
struct TrimCase {
  std::string typed;
  std::optional<std::string> link;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << testing::PrintToString(c.typed); }

class LinkToStart : public testing::TestWithParam<TrimCase> {};

TEST_P(LinkToStart, TrimsUnicodeWhiteSpace) { EXPECT_EQ(link_to_start(GetParam().typed), GetParam().link); }

// White space inside the link stays, as in "a b". Trimming has to go by whole characters: a
// no-break space is the bytes C2 A0 in UTF-8, but a lone C2 before a plain space is kept and just
// the space goes.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkToStart,
    testing::Values(TrimCase{"", std::nullopt}, TrimCase{" \t\r\n", std::nullopt},
                    // no-break space, ideographic space, line separator, byte order mark
                    TrimCase{"\u00a0\u3000\u2028\ufeff", std::nullopt},
                    TrimCase{"  https://example.org/v \n", "https://example.org/v"},
                    TrimCase{"\u00a0https://example.org/a b\u2003", "https://example.org/a b"},
                    TrimCase{"https://пример.рф/видео", "https://пример.рф/видео"},
                    // bytes that are not UTF-8 are not white space
                    TrimCase{" \xff ", "\xff"}, TrimCase{"\xc2 ", "\xc2"}));

}  // namespace
}  // namespace page
