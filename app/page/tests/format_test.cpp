/*
 * Checks the texts for percent, remaining time and speed against tables of value and expected
 * text, chosen around the points where rounding, units or the finishing text switch. A fixture
 * then repeats some of the cases with a Russian locale set for the process, since the texts must
 * come out the same there.
 */
#include "page/format.hpp"

#include <clocale>
#include <cstdio>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

namespace page {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kGiB = 1073741824.0;

struct Case {
  double value;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.value << " -> " << c.text; }

class PercentText : public testing::TestWithParam<Case> {};

TEST_P(PercentText, OneDecimalUntilFinishing) {
  EXPECT_EQ(percent_text(GetParam().value), GetParam().text) << "for " << GetParam().value;
}

// 12.25 has an exact binary form and would become 12.2 by rounding ties to even. 0.05 has none:
// its nearest double lies slightly above, so ordinary rounding already gives 0.1. 7.96 checks the
// carry into the units.
INSTANTIATE_TEST_SUITE_P(Table, PercentText,
                         testing::Values(Case{0, "0.0%"}, Case{42, "42.0%"},
                                         // exact halves go up, the rest to the nearest digit
                                         Case{12.25, "12.3%"}, Case{12.75, "12.8%"},
                                         Case{0.25, "0.3%"}, Case{12.24, "12.2%"},
                                         Case{0.05, "0.1%"}, Case{7.96, "8.0%"},
                                         // the switch looks at the unrounded value
                                         Case{99.89, "99.9%"}, Case{99.9, "Завершение..."},
                                         Case{99.95, "Завершение..."}, Case{100, "Завершение..."},
                                         Case{150, "Завершение..."}, Case{-1234.56, "-1234.6%"}));

class FormatEta : public testing::TestWithParam<Case> {};

TEST_P(FormatEta, MinutesAndSecondsThenHours) {
  EXPECT_EQ(format_eta(GetParam().value), GetParam().text) << "for " << GetParam().value;
}

// Rounding comes before the split into units, so 59.5 becomes 60 and then "01:00", not "00:60".
// Hours neither wrap at a day nor stop at two digits: 360000 / 3600 is 100. For -0.5 the floor is
// -1 and the distance to it 0.5, which rounds up to 0; -5 is raised to 0.
INSTANTIATE_TEST_SUITE_P(Table, FormatEta,
                         testing::Values(Case{0, "00:00"}, Case{0.4, "00:00"}, Case{0.5, "00:01"},
                                         Case{59, "00:59"}, Case{59.4, "00:59"},
                                         Case{59.5, "01:00"}, Case{61, "01:01"},
                                         Case{3599, "59:59"}, Case{3599.5, "01:00:00"},
                                         Case{3600, "01:00:00"}, Case{3661, "01:01:01"},
                                         Case{86399, "23:59:59"}, Case{86400, "24:00:00"},
                                         Case{360000, "100:00:00"},
                                         Case{3600.0 * 1234 + 61, "1234:01:01"},
                                         Case{-5, "00:00"}, Case{-0.4, "00:00"},
                                         Case{-0.5, "00:00"}, Case{kNaN, "00:00"},
                                         Case{-kInf, "00:00"}));

class FormatSpeed : public testing::TestWithParam<Case> {};

TEST_P(FormatSpeed, UnitChosenBeforeRounding) {
  EXPECT_EQ(format_speed(GetParam().value), GetParam().text) << "for " << GetParam().value;
}

// 1048575 is one byte short of a MiB, so it stays in KB and rounds to 1024 there. 2560 is 2.5 KiB
// and goes up to 3, where ties to even would give 2. 0.4 is above zero, so it reads "0 B/s" and
// not the dash for an unknown speed.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatSpeed,
    testing::Values(Case{0, "—"}, Case{-1, "—"}, Case{kNaN, "—"}, Case{kInf, "—"},
                    Case{0.4, "0 B/s"}, Case{0.5, "1 B/s"}, Case{512, "512 B/s"},
                    Case{1023.4, "1023 B/s"}, Case{1023.6, "1024 B/s"}, Case{1024, "1 KB/s"},
                    Case{1536, "2 KB/s"}, Case{2560, "3 KB/s"}, Case{1048575, "1024 KB/s"},
                    Case{1048576, "1.0 MB/s"}, Case{1572864, "1.5 MB/s"},
                    Case{1101004.8, "1.1 MB/s"},
                    // 1.25 MiB and 1.75 GiB are exact halves of a tenth: up
                    Case{1310720, "1.3 MB/s"}, Case{1.75 * kGiB, "1.8 GB/s"},
                    Case{1073741823, "1024.0 MB/s"}, Case{kGiB, "1.0 GB/s"},
                    Case{1.25 * kGiB, "1.3 GB/s"}, Case{1234 * kGiB, "1234.0 GB/s"}));

// The tests also run with the Russian locale set for the whole process, where the C library
// writes a decimal comma and the C++ library groups digits. The texts must not follow it.
class UnderRussianLocale : public testing::Test {
 protected:
  void SetUp() override {
    // A null locale only asks for the current name. The returned text may be overwritten by a
    // later setlocale, hence the copy into saved_c_ before the switch.
    const char* c_locale = std::setlocale(LC_ALL, nullptr);
    saved_c_ = c_locale ? c_locale : "C";
    saved_cpp_ = std::locale();
    // The skip comes after both locales are saved, because TearDown runs after a skipped SetUp
    // too. It also comes before std::locale is built by name, which throws for a locale that is
    // not installed.
    if (!std::setlocale(LC_ALL, "ru_RU.UTF-8")) GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
    std::locale::global(std::locale("ru_RU.UTF-8"));
  }
  void TearDown() override {
    std::setlocale(LC_ALL, saved_c_.c_str());
    std::locale::global(saved_cpp_);
  }

 private:
  std::string saved_c_;
  std::locale saved_cpp_;
};

TEST_F(UnderRussianLocale, TextsKeepThePointAndNoGrouping) {
  // The stand-in is real: the C library does write a comma now.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", 1234.5);
  // Fatal on purpose: without the comma in force the checks below would pass and prove nothing.
  ASSERT_STREQ(buffer, "1234,5");

  // The cases cover both risks: 12.25 and -1234.56 would show a decimal comma, while 1234.0 and
  // 1024 have enough digits to be grouped.
  EXPECT_EQ(percent_text(12.25), "12.3%");
  EXPECT_EQ(percent_text(-1234.56), "-1234.6%");
  EXPECT_EQ(format_speed(1073741823), "1024.0 MB/s");
  EXPECT_EQ(format_speed(1234 * kGiB), "1234.0 GB/s");
  EXPECT_EQ(format_speed(1048575), "1024 KB/s");
  EXPECT_EQ(format_speed(1023.6), "1024 B/s");
  EXPECT_EQ(format_eta(3600.0 * 1234 + 61), "1234:01:01");
}

}  // namespace
}  // namespace page
