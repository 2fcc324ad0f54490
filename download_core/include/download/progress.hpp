#pragma once

#include <optional>
#include <string_view>

namespace download {

// Position among the fragments of a fragmented download.
struct FragmentPair {
  double fragment_index;  // finite, not negative
  double fragment_count;  // finite, above zero
  friend bool operator==(const FragmentPair&, const FragmentPair&) = default;
};

// One progress line of the downloader, read.
struct ProgressSample {
  double downloaded_bytes = 0;  // finite, not negative; 0 when not known
  // False when the line said "NA" for the byte count: no percent can come from bytes then.
  bool downloaded_known = true;
  // Finite, above zero: the known total, or else the estimated one.
  std::optional<double> total_bytes = std::nullopt;
  std::optional<FragmentPair> fragments = std::nullopt;
  double elapsed_seconds = 0;  // finite, not negative; 0 when not known
  friend bool operator==(const ProgressSample&, const ProgressSample&) = default;
};

// "NA", "N/A" or "none" in any ASCII case, white space around it ignored. An empty token is not one.
[[nodiscard]] bool is_na_token(std::string_view token);

// Reads a progress line: six fields separated by "|" (downloaded, total, estimated total, fragment
// index, fragment count, elapsed; each a number or a not-available token), or three
// white-space-separated tokens (downloaded, total, elapsed). Absent when the line is not a progress
// line.
[[nodiscard]] std::optional<ProgressSample> parse_progress_line(std::string_view line);

// Whether a percentage can be computed: a usable total with a known byte count, or a usable
// fragment count.
[[nodiscard]] bool progress_has_metrics(const ProgressSample& sample);

// Percent done, 0 to 100, by fragments when there are any, else by bytes; not a number when neither
// is known.
[[nodiscard]] double compute_progress_percent(const ProgressSample& sample);

// Seconds still to go, 0 when unknown; `speed` in bytes per second.
[[nodiscard]] double compute_eta_seconds(const ProgressSample& sample, double speed);

}  // namespace download
