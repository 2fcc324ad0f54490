#pragma once

#include <string>

#include "download/job.hpp"

namespace download {

// The one-line English form of a job's reports, as the download log and the terminal show them.

// "[progress] 42.50% eta=12.0s speed=1048576B/s".
[[nodiscard]] std::string progress_log_line(const update::Progress& progress);

// "[stdout] text" or "[stderr] text".
[[nodiscard]] std::string output_log_line(const OutputLine& line);

}  // namespace download
