#include "download/progress.hpp"

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace download {
namespace {

// What the download job makes of a line: the average speed as it computes it, then the figures.
struct Figures {
  double percent, speed, eta;
};

Figures figures_of(const ProgressSample& sample) {
  const double speed = sample.elapsed_seconds > 0
                           ? std::max(sample.downloaded_bytes / sample.elapsed_seconds, 0.0)
                           : 0.0;
  return {compute_progress_percent(sample), speed, compute_eta_seconds(sample, speed)};
}

TEST(ProgressTest, NotAvailableTokens) {
  for (const char* token : {"NA", "na", "N/A", "n/a", "None", "NONE", "none", "  NA  ", "\tn/a\n",
                            "\u00a0None\u3000"}) {
    EXPECT_TRUE(is_na_token(token)) << token;
  }
  for (const char* token : {"", "   ", "nan", "null", "N A", "NAN", "N/", "0", "nones", "n\\a"}) {
    EXPECT_FALSE(is_na_token(token)) << token;
  }
}

TEST(ProgressTest, LinesWithMetricsGiveThePercentSpeedAndRemainingTime) {
  struct Case {
    const char* line;
    double percent, speed, eta;
  };
  const Case cases[] = {
      {"1048576|10485760|NA|NA|NA|2.0", 10, 524288, 18},
      {"500|NA|2000|NA|NA|1", 25, 500, 3},     // the estimate stands in for the total
      {"500|N/A|2000|NA|NA|1", 25, 500, 3},
      {"500|0|2000|NA|NA|1", 25, 500, 3},      // a zero total is passed over for the estimate
      {"500|abc|2000|NA|NA|1", 25, 500, 3},
      {"500|-5|2000|NA|NA|1", 25, 500, 3},
      {"500||2000|NA|NA|1", 25, 500, 3},
      {"500|1000|2000|NA|NA|1", 50, 500, 1},   // the known total wins over the estimate
      {"0|NA|NA|3|10|6", 30, 0, 14},           // by fragments
      {"400|1000|NA|3|10|6", 30, 400.0 / 6, 14},  // fragments take precedence over bytes
      {"0|NA|NA|12|10|6", 100, 0, 0},          // past the last fragment: clamped, nothing to go
      {"0|NA|NA|0|10|6", 0, 0, 0},             // fragment 0: no time per fragment yet
      {"3000|1000|NA|NA|NA|3", 100, 1000, 0},  // more than the total: clamped, nothing to go
      {"100|400|NA|NA|NA|0", 25, 0, 0},        // no elapsed time: no speed, no remaining time
      {"  1048576 | 10485760\t| NA |NA| NA |  2.0 ", 10, 524288, 18},
      {"100 400 2", 25, 50, 6},
      {"100\t \u00a0400\u3000 2", 25, 50, 6},  // any run of white space separates tokens
      {"+1e2 4E+2 2.", 25, 50, 6},
      {"100|.4e3|NA|NA|NA|+2", 25, 50, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto sample = parse_progress_line(c.line);
    ASSERT_TRUE(sample);
    EXPECT_TRUE(progress_has_metrics(*sample));
    const Figures got = figures_of(*sample);
    EXPECT_DOUBLE_EQ(got.percent, c.percent);
    EXPECT_DOUBLE_EQ(got.speed, c.speed);
    EXPECT_DOUBLE_EQ(got.eta, c.eta);
  }
}

TEST(ProgressTest, ProgressLinesWithoutMetrics) {
  for (const char* line : {
           "100|0|NA|NA|NA|1",      // zero is not above zero
           "100|NA|NA|NA|NA|1",
           "100|NA|0|NA|NA|1",
           "100|inf|nan|NA|NA|1",   // the words are read, but are not finite
           "100|NA|NA|3|NA|1",      // an index without a count
           "100|NA|NA|NA|10|1",     // a count without an index
           "100|NA|NA|3|0|1",
           "100|NA|NA|-1|10|1",
           "100|NA|NA|3|Infinity|1",
           "100|||||1",
           "100 NA 2",
           "100 n/a 2",
       }) {
    SCOPED_TRACE(line);
    const auto sample = parse_progress_line(line);
    ASSERT_TRUE(sample);
    EXPECT_FALSE(progress_has_metrics(*sample));
    EXPECT_FALSE(sample->total_bytes);
    EXPECT_FALSE(sample->fragments);
    EXPECT_TRUE(std::isnan(compute_progress_percent(*sample)));
    EXPECT_EQ(compute_eta_seconds(*sample, 50), 0);
  }
}

TEST(ProgressTest, LinesThatAreNotProgressLines) {
  for (const char* line : {
           "",
           "|1000|NA|NA|NA|1",      // downloaded bytes are a number or NA
           "abc|1000|NA|NA|NA|1",
           "100|1000|NA|NA|NA|",    // so is the elapsed time
           "-1|1000|NA|NA|NA|1",
           "100|1000|NA|NA|NA|-0.5",
           "inf|1000|NA|NA|NA|1",
           "-INF|1000|NA|NA|NA|1",
           "nan|1000|NA|NA|NA|1",
           "100|1000|NA|NA|NA|infinity",
           "1e400|1000|NA|NA|NA|1",  // too large to be finite
           "100|1000|NA|NA|1",       // five pieces
           "100|1000|NA|NA|NA|1|",   // seven
           "100,5|1000|NA|NA|NA|1",  // the decimal separator is a full stop, whatever the locale
           "0x10|1000|NA|NA|NA|1",
           "1e|1000|NA|NA|NA|1",
           ".|1000|NA|NA|NA|1",
           "++1|1000|NA|NA|NA|1",
           "1 0|1000|NA|NA|NA|1",
           "nan(1)|1000|NA|NA|NA|1",
           "100 abc 2",
           "100 0 2",                // a given total must be above zero
           "100 -4 2",
           "100 inf 2",
           "NA 400 2",
           "100 400 NA",
           "100 400",
           "100 400 2 1",
           "[download] Destination: video.mp4",
           "ERROR: Unsupported URL",
       }) {
    EXPECT_FALSE(parse_progress_line(line)) << line;
  }
}

TEST(ProgressTest, ReadsEachField) {
  const auto sample = parse_progress_line("12.5|NA|4096|7|20|3.25");
  ASSERT_TRUE(sample);
  EXPECT_EQ(*sample, (ProgressSample{.downloaded_bytes = 12.5,
                                     .total_bytes = 4096,
                                     .fragments = FragmentPair{7, 20},
                                     .elapsed_seconds = 3.25}));

  const auto tiny = parse_progress_line("1e-400|NA|NA|NA|NA|-0");  // underflow reads as zero
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->downloaded_bytes, 0);
  EXPECT_EQ(tiny->elapsed_seconds, 0);
}

// The downloader says NA for what it does not know, the byte count and the time included (after
// "has already been downloaded" it prints NA|<size>|NA|NA|NA|NA): still a progress line, never
// forwarded as output, and a percent only from what is known.
TEST(ProgressTest, UnknownBytesOrTimeStillMakeAProgressLine) {
  struct Case {
    const char* line;
    bool has_metrics;
    double percent;  // when it has metrics
  };
  const Case cases[] = {
      {"NA|8388608|NA|NA|NA|NA", false, 0},
      {"NA|1000|NA|NA|NA|1", false, 0},
      {"n/a|NA|NA|3|10|NA", true, 30},  // fragments need no byte count
      {"100|1000|NA|NA|NA|NA", true, 10},
  };
  for (const Case& c : cases) {
    const auto sample = parse_progress_line(c.line);
    ASSERT_TRUE(sample) << c.line;
    EXPECT_EQ(progress_has_metrics(*sample), c.has_metrics) << c.line;
    if (c.has_metrics) {
      EXPECT_DOUBLE_EQ(compute_progress_percent(*sample), c.percent) << c.line;
    }
    EXPECT_EQ(compute_eta_seconds(*sample, 0), 0) << c.line;
  }
}

TEST(ProgressTest, NumbersDoNotDependOnTheLocale) {
  const std::string old = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  const auto dot = parse_progress_line("2.5|10|NA|NA|NA|0.5");
  const auto comma = parse_progress_line("2,5|10|NA|NA|NA|0,5");
  std::setlocale(LC_ALL, old.c_str());
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->downloaded_bytes, 2.5);
  EXPECT_EQ(dot->elapsed_seconds, 0.5);
  EXPECT_FALSE(comma);
}

TEST(ProgressTest, ComputationsOnSamplesMadeByHand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only a positive total or fragment count gives metrics.
  EXPECT_FALSE(progress_has_metrics({.downloaded_bytes = 1, .total_bytes = nan}));
  EXPECT_FALSE(progress_has_metrics({.downloaded_bytes = 1, .total_bytes = -3}));
  EXPECT_FALSE(progress_has_metrics({.fragments = FragmentPair{1, 0}}));
  EXPECT_TRUE(progress_has_metrics({.fragments = FragmentPair{0, 2}}));
  // A fragment count of zero falls back to the bytes.
  EXPECT_DOUBLE_EQ(compute_progress_percent(
                       {.downloaded_bytes = 1, .total_bytes = 4, .fragments = FragmentPair{1, 0}}),
                   25);
  // A negative speed is no speed.
  EXPECT_EQ(compute_eta_seconds({.downloaded_bytes = 1, .total_bytes = 4}, -2), 0);
  EXPECT_DOUBLE_EQ(compute_eta_seconds({.downloaded_bytes = 1, .total_bytes = 4}, 2), 1.5);
}

}  // namespace
}  // namespace download
