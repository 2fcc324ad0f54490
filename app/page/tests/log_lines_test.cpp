#include "page/log_lines.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "page/screen_view.hpp"
#include "page_test_support.hpp"

namespace page {
namespace {

struct TextCase {
  std::vector<std::string> lines;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class LogText : public testing::TestWithParam<TextCase> {};

TEST_P(LogText, LinesJoinedByOneLineFeedNoneAtTheEnd) {
  LogLines log;
  for (const auto& line : GetParam().lines) log.append(line);
  EXPECT_EQ(log.text(), GetParam().text);
  ASSERT_EQ(log.size(), GetParam().lines.size());
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log.line(i), GetParam().lines[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogText,
    testing::Values(TextCase{{}, ""}, TextCase{{"[stdout] one"}, "[stdout] one"},
                    TextCase{{"[stdout] one", "[stderr] two"}, "[stdout] one\n[stderr] two"},
                    // spaces and empty lines stay as they are
                    TextCase{{"a  b", "", "c"}, "a  b\n\nc"}, TextCase{{"", ""}, "\n"},
                    TextCase{{"x", ""}, "x\n"}));

TEST(LogLines, TextFromGivesTheLinesAddedAfterThoseAlreadyShown) {
  const LogLines log = test::lines_of({"one", "", "three"});
  EXPECT_EQ(log.text_from(0), "one\n\nthree");
  EXPECT_EQ(log.text_from(1), "\nthree");
  EXPECT_EQ(log.text_from(2), "three");
  EXPECT_EQ(log.text_from(3), "");
  EXPECT_EQ(log.text_from(10), "");
}

TEST(LogLines, AGenerationEndsOnlyWhenTheLogIsEmptied) {
  LogLines log;
  const auto first = log.generation();
  log.append("a");
  log.append("b");
  EXPECT_EQ(log.generation(), first);
  log.clear();
  EXPECT_NE(log.generation(), first);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.text(), "");
  log.append("c");
  EXPECT_EQ(log.text(), "c");
  EXPECT_EQ(log.line(0), "c");
}

// A log view that draws only what is new, as the window's does: it appends text_from(drawn lines)
// and starts over when the generation changes. What it shows must always be the whole text.
class IncrementalView {
 public:
  void refresh(const LogLines& log) {
    if (log.generation() != generation_) {
      generation_ = log.generation();
      shown_.clear();
      drawn_ = 0;
    }
    if (log.size() == drawn_) return;
    if (drawn_ > 0) shown_.push_back('\n');
    shown_.append(log.text_from(drawn_));
    drawn_ = log.size();
  }
  const std::string& shown() const { return shown_; }

 private:
  std::uint64_t generation_ = 0;
  std::size_t drawn_ = 0;
  std::string shown_;
};

TEST(LogLines, AViewThatAppendsOnlyNewLinesShowsTheWholeText) {
  LogLines log;
  IncrementalView view;
  // Refreshed now after one line, now after many, across a new generation.
  for (int i = 0; i < 5; ++i) {
    log.append(fmt::format("line {}", i));
    if (i % 2 == 0) view.refresh(log);
  }
  view.refresh(log);
  EXPECT_EQ(view.shown(), log.text());
  log.clear();
  log.append("");
  view.refresh(log);
  log.append("after");
  view.refresh(log);
  EXPECT_EQ(view.shown(), "\nafter");
  EXPECT_EQ(view.shown(), log.text());
}

TEST(LogLines, ABurstOfAHundredThousandLinesKeepsEveryLineInOrder) {
  constexpr std::size_t kLines = 100'000;
  LogLines log;
  for (std::size_t i = 0; i < kLines; ++i) log.append(fmt::format("[stdout] line {}", i));
  ASSERT_EQ(log.size(), kLines);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, kLines / 2, kLines - 1}) {
    EXPECT_EQ(log.line(i), fmt::format("[stdout] line {}", i));
  }
  EXPECT_EQ(log.text_from(kLines - 1), fmt::format("[stdout] line {}", kLines - 1));
  // Nothing but the lines and their separators is kept in the text.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < kLines; ++i) characters += log.line(i).size();
  EXPECT_EQ(log.text().size(), characters + kLines - 1);
}

TEST(Copy, GivesTheWholeTextExactlyAndNothingForAnEmptyText) {
  PageState s;
  EXPECT_EQ(log_text_to_copy(s), std::nullopt);
  s.log_lines.append("");
  EXPECT_EQ(log_text_to_copy(s), std::nullopt);  // a log whose text is empty copies nothing
  s.log_lines = test::lines_of({"[stdout] one", "[result] Загрузка завершена"});
  EXPECT_EQ(log_text_to_copy(s), "[stdout] one\n[result] Загрузка завершена");
}

}  // namespace
}  // namespace page
