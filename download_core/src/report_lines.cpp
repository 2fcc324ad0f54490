/*
 * Turns a progress record or one captured output line into a single log string with a bracketed
 * tag, without adding a line break.
 */
#include "download/report_lines.hpp"

#include <fmt/format.h>

namespace download {

std::string progress_log_line(const update::Progress& progress) {
  return fmt::format("[progress] {:.2f}% eta={:.1f}s speed={:.0f}B/s", progress.percent,
                     progress.eta_seconds, progress.speed_bytes);
}

std::string output_log_line(const OutputLine& line) {
  return fmt::format("[{}] {}", stream_name(line.stream), line.text);
}

}  // namespace download
