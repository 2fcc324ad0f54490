#include "download/report_lines.hpp"

#include <gtest/gtest.h>

namespace download {
namespace {

TEST(ReportLinesTest, ProgressAndOutputLines) {
  EXPECT_EQ(progress_log_line({42.5, 12, 1048576}), "[progress] 42.50% eta=12.0s speed=1048576B/s");
  EXPECT_EQ(progress_log_line({100, 0, 0.4}), "[progress] 100.00% eta=0.0s speed=0B/s");
  EXPECT_EQ(output_log_line({"hello", OutputStream::Stderr}), "[stderr] hello");
  EXPECT_EQ(output_log_line({"[info] x", OutputStream::Stdout}), "[stdout] [info] x");
}

}  // namespace
}  // namespace download
