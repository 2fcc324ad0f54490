/*
 * Checks what the download screen, the progress panel and the log screen show for a given
 * PageState. Most checks are table rows: a row builds or changes a state, the test passes it to
 * the matching view function, and the parts of the result are compared with the row. States come
 * from a blank PageState, with_url or following7, sometimes moved on by prepare_for_start or
 * reset_screen. No host takes part, so the views are tested as functions of the state alone.
 */
#include "page/screen_view.hpp"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "page_test_support.hpp"

namespace page {
namespace {

using namespace page::test;

// What the download screen shows, part by part, in each situation of a download.
struct Situation {
  const char* name;
  // Called in the test body, so each case builds a state of its own.
  std::function<PageState()> state;
  // When this is false, the next three fields are not looked at and hold fillers, as in the saved
  // rows with their empty button text.
  bool link_row;
  bool editable;
  std::string_view button;
  bool button_enabled;
  bool progress;
  // When this is false, the three optionals below are not compared either.
  bool result;
  std::optional<std::string> saved_path;
  std::optional<std::string> result_status;
  std::optional<std::string> error;
};

// Names the row in failure messages, where GoogleTest would otherwise dump the bytes of the
// struct.
void PrintTo(const Situation& c, std::ostream* os) { *os << c.name; }

class DownloadScreenTest : public testing::TestWithParam<Situation> {};

TEST_P(DownloadScreenTest, ShowsThePartsOfItsSituation) {
  const Situation& c = GetParam();
  const DownloadScreenView view = download_screen_view(c.state());
  // Stops on a mismatch, so the block below is skipped only when the row expects no link row.
  ASSERT_EQ(view.link_row.has_value(), c.link_row);
  if (view.link_row) {
    EXPECT_EQ(view.link_row->editable, c.editable);
    EXPECT_EQ(view.link_row->button_text, c.button);
    // The expected action follows from the label: the cancel text goes with Cancel and any other
    // label with Start, so rows need no field for it.
    EXPECT_EQ(view.link_row->action, c.button == "Отмена" ? MainAction::Cancel : MainAction::Start);
    EXPECT_EQ(view.link_row->button_enabled, c.button_enabled);
  }
  EXPECT_EQ(view.progress.has_value(), c.progress);
  ASSERT_EQ(view.result.has_value(), c.result);
  if (view.result) {
    EXPECT_EQ(view.result->saved_path, c.saved_path);
    EXPECT_EQ(view.result->status, c.result_status);
    EXPECT_EQ(view.result->error, c.error);
  }
}

PageState with_url(std::string url) {
  PageState s;
  s.url = std::move(url);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadScreenTest,
    testing::Values(
        Situation{"idle", [] { return PageState{}; }, true, true, "Скачать", false, false, true,
                  std::nullopt, "Вставьте ссылку, чтобы начать загрузку", std::nullopt},
        Situation{"idle_with_a_link_of_spaces", [] { return with_url(" \t "); }, true, true,
                  "Скачать", false, false, true, std::nullopt,
                  "Вставьте ссылку, чтобы начать загрузку", std::nullopt},
        Situation{"idle_with_a_link", [] { return with_url("  https://x  "); }, true, true,
                  "Скачать", true, false, true, std::nullopt,
                  "Вставьте ссылку, чтобы начать загрузку", std::nullopt},
        Situation{"start_requested_not_yet_reported",
                  [] {
                    PageState s = with_url("https://x");
                    // Preparing a start does not yet count as downloading: the link stays
                    // editable, the button still offers a start, and the new status appears in the
                    // result part rather than in a progress panel.
                    prepare_for_start(s);
                    return s;
                  },
                  true, true, "Скачать", true, false, true, std::nullopt,
                  "Получение информации о видео...", std::nullopt},
        Situation{"downloading_whatever_the_link",
                  [] {
                    PageState s = following7();
                    // A blank link disables the button while idle, but here the button cancels,
                    // and cancelling does not depend on the link.
                    s.url = "   ";
                    return s;
                  },
                  true, false, "Отмена", true, true, false, std::nullopt, std::nullopt,
                  std::nullopt},
        Situation{"saved",
                  [] {
                    PageState s;
                    // Set, yet expected nowhere: with a saved file the result shows the path and
                    // leaves its status empty.
                    s.status_message = "Загрузка завершена";
                    s.downloaded_file_path = "/d/v.mp4";
                    return s;
                  },
                  false, false, "", false, false, true, "/d/v.mp4", std::nullopt, std::nullopt},
        Situation{"saved_with_a_failed_reveal_keeps_the_file",
                  [] {
                    PageState s;
                    s.downloaded_file_path = "/d/v.mp4";
                    // The error joins the saved path instead of replacing it, and the link row
                    // stays hidden.
                    s.error_message = "Файл не найден: /d/v.mp4";
                    return s;
                  },
                  false, false, "", false, false, true, "/d/v.mp4", std::nullopt,
                  "Файл не найден: /d/v.mp4"},
        Situation{"failed",
                  [] {
                    // The link outlives the failure, so the button is enabled for another try.
                    PageState s = with_url("u");
                    s.status_message = "Ошибка при загрузке";
                    s.error_message = "Видео недоступно.";
                    return s;
                  },
                  true, true, "Скачать", true, false, true, std::nullopt, "Ошибка при загрузке",
                  "Видео недоступно."}),
    ByName{});

TEST(Texts, TheLogHeadingNamesTheProduct) { EXPECT_EQ(texts::kLogHeading, "Лог Кадрон"); }

TEST(EnabledStates, AnswerFromTheState) {
  PageState s = with_url("  ");
  EXPECT_FALSE(can_start(s));
  EXPECT_FALSE(can_cancel(s));
  // No-break spaces surround the link. There is text between them, so a start is allowed, unlike
  // with the blank link above.
  s.url = "\u00a0https://x\u00a0";
  EXPECT_TRUE(can_start(s));
  // Only the flag changes, and both answers flip: a page can start or cancel, not both at once.
  s.is_downloading = true;
  EXPECT_FALSE(can_start(s));
  EXPECT_TRUE(can_cancel(s));
}

struct ProgressCase {
  const char* name;
  // Applied to the state from running(); expected_change makes the matching edit to that state's
  // expected view, so a row lists only what differs.
  std::function<void(PageState&)> change;
  std::function<void(ProgressView&)> expected_change;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// Downloading at 42 % with 75 s left at 1536 B/s.
PageState running() {
  PageState s = following7();
  s.progress_percent = 42;
  s.eta_seconds = 75;
  s.speed_bytes = 1536;
  return s;
}

TEST(ProgressPanel, ShowsPercentRemainingTimeSpeedAndBarWhileRunning) {
  const ProgressView view = progress_view(running());
  EXPECT_EQ(view.status, "Загрузка…");
  EXPECT_EQ(view.percent, "42.0%");
  // 75 s is 1 minute and 15 seconds, written as two-digit minutes and seconds.
  EXPECT_EQ(view.remaining, "Осталось: 01:15");
  // 1536 B/s is about one and a half KB/s, rounded to a whole number for display.
  EXPECT_EQ(view.speed, "Скорость: 2 KB/s");
  EXPECT_EQ(view.bar_percent, 42);
}

class ProgressPanelCase : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressPanelCase, Shows) {
  PageState s = running();
  GetParam().change(s);
  // The view of an unchanged running(), in the member order of ProgressView. A change to running()
  // or to the status in following7 has to be repeated here.
  ProgressView expected{"Загрузка…", "42.0%", "Осталось: 01:15", "Скорость: 2 KB/s", 42};
  GetParam().expected_change(expected);
  const ProgressView view = progress_view(s);
  EXPECT_EQ(view.status, expected.status);
  EXPECT_EQ(view.percent, expected.percent);
  EXPECT_EQ(view.remaining, expected.remaining);
  EXPECT_EQ(view.speed, expected.speed);
  EXPECT_EQ(view.bar_percent, expected.bar_percent);
}

// Time and speed disappear on two grounds: the download is finishing, or the value itself is
// unknown. Whether the time shows is decided before rounding, so 0.4 s still shows as 00:00, while
// 0 and NaN hide the line.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressPanelCase,
    testing::Values(
        ProgressCase{"finishing_hides_time_and_speed", [](PageState& s) { s.progress_percent = 99.9; },
                     [](ProgressView& v) {
                       // At 99.9 the percentage gives way to the finishing text, but the bar keeps
                       // the real value.
                       v.percent = "Завершение...";
                       v.remaining.reset();
                       v.speed.reset();
                       v.bar_percent = 99.9;
                     }},
        ProgressCase{"just_below_finishing_shows_them", [](PageState& s) { s.progress_percent = 99.89; },
                     [](ProgressView& v) {
                       // 99.89 rounds to the same 99.9 in the text yet is still below the limit,
                       // so the limit is compared with the unrounded value and time and speed
                       // stay.
                       v.percent = "99.9%";
                       v.bar_percent = 99.89;
                     }},
        ProgressCase{"above_100_fills_the_bar", [](PageState& s) { s.progress_percent = 150; },
                     [](ProgressView& v) {
                       v.percent = "Завершение...";
                       v.remaining.reset();
                       v.speed.reset();
                       // The bar is capped at 100, though the state says 150.
                       v.bar_percent = 100;
                     }},
        ProgressCase{"a_fraction_of_a_second_still_shows", [](PageState& s) { s.eta_seconds = 0.4; },
                     [](ProgressView& v) { v.remaining = "Осталось: 00:00"; }},
        ProgressCase{"unknown_time_is_hidden", [](PageState& s) { s.eta_seconds = 0; },
                     [](ProgressView& v) { v.remaining.reset(); }},
        ProgressCase{"a_time_that_is_not_a_number_is_hidden",
                     [](PageState& s) { s.eta_seconds = std::numeric_limits<double>::quiet_NaN(); },
                     [](ProgressView& v) { v.remaining.reset(); }},
        ProgressCase{"unknown_speed_is_hidden", [](PageState& s) { s.speed_bytes = 0; },
                     [](ProgressView& v) { v.speed.reset(); }},
        ProgressCase{"an_empty_status_shows_no_line", [](PageState& s) { s.status_message.clear(); },
                     [](ProgressView& v) { v.status.reset(); }},
        ProgressCase{"a_negative_share_draws_no_fill", [](PageState& s) { s.progress_percent = -3; },
                     [](ProgressView& v) {
                       // The text repeats the negative number as it is; only the bar is held at 0.
                       v.percent = "-3.0%";
                       v.bar_percent = 0;
                     }}),
    ByName{});

struct LogScreenCase {
  const char* name;
  std::function<PageState()> state;
  // The rows fill this by position: open_file_visible, copy_enabled, shows_placeholder.
  LogScreenView expected;
};

void PrintTo(const LogScreenCase& c, std::ostream* os) { *os << c.name; }

class LogScreenTest : public testing::TestWithParam<LogScreenCase> {};

TEST_P(LogScreenTest, ButtonsAndPlaceholder) {
  const LogScreenView view = log_screen_view(GetParam().state());
  EXPECT_EQ(view.open_file_visible, GetParam().expected.open_file_visible);
  EXPECT_EQ(view.copy_enabled, GetParam().expected.copy_enabled);
  EXPECT_EQ(view.shows_placeholder, GetParam().expected.shows_placeholder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogScreenTest,
    testing::Values(
        LogScreenCase{"empty", [] { return PageState{}; }, {false, false, true}},
        LogScreenCase{"one_empty_line_shows_the_placeholder_but_counts_as_a_line",
                      [] {
                        PageState s;
                        // One line with no text: there is a line to copy, so copying is enabled,
                        // but nothing to see, so the placeholder shows. No log path is set, so the
                        // open button stays hidden.
                        s.log_lines.append("");
                        return s;
                      },
                      {false, true, true}},
        LogScreenCase{"lines_and_a_known_log_file", following7, {true, true, false}},
        LogScreenCase{"after_a_start_before_started",
                      [] {
                        PageState s = following7();
                        // Ends download 7 first, so the start is prepared on an idle page that
                        // still holds the old log. The expected view shows that both the lines and
                        // the log path are dropped before the host reports the new download.
                        s.is_downloading = false;
                        prepare_for_start(s);
                        return s;
                      },
                      {false, false, true}},
        LogScreenCase{"after_download_another",
                      [] {
                        PageState s = following7();
                        // Must clear the log lines and the log path as well, since the expected
                        // view equals that of an empty page.
                        reset_screen(s);
                        return s;
                      },
                      {false, false, true}}),
    ByName{});

}  // namespace
}  // namespace page
