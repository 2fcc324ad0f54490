// The downloader's progress lines: any text, and for a line that reads, figures the job can use.
#include <cmath>

#include "download/progress.hpp"
#include "fuzz_check.hpp"

namespace {

bool finite_not_negative(double value) { return std::isfinite(value) && value >= 0; }
bool finite_positive(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sample = download::parse_progress_line(kadr_fuzz::as_text(data, size));
  if (!sample) return 0;
  KADR_FUZZ_CHECK(finite_not_negative(sample->downloaded_bytes));
  KADR_FUZZ_CHECK(finite_not_negative(sample->elapsed_seconds));
  if (sample->total_bytes) KADR_FUZZ_CHECK(finite_positive(*sample->total_bytes));
  if (sample->fragments) {
    KADR_FUZZ_CHECK(finite_not_negative(sample->fragments->fragment_index));
    KADR_FUZZ_CHECK(finite_positive(sample->fragments->fragment_count));
  }

  const double percent = download::compute_progress_percent(*sample);
  if (download::progress_has_metrics(*sample)) {
    KADR_FUZZ_CHECK(percent >= 0 && percent <= 100);
  } else {
    KADR_FUZZ_CHECK(std::isnan(percent));
  }
  for (const double speed : {0.0, 1.0, 1e6}) {
    // Huge figures may give an endless estimate; the job's readers clamp it, but never a negative
    // one or no number at all.
    const double eta = download::compute_eta_seconds(*sample, speed);
    KADR_FUZZ_CHECK(eta >= 0);
  }
  return 0;
}
