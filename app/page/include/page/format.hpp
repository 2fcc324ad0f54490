#pragma once

#include <string>

// Number formatting of the progress panel. The same whatever the process's locale: a point as the
// decimal separator, no digit grouping, and exact halves rounded up.
namespace page {

// At or above this share the download is only being finished: no percent, time or speed.
inline constexpr double kFinishingPercent = 99.9;

// "42.0%" (one decimal, the nearest digit, an exact half up), or "Завершение..." from
// kFinishingPercent on; the test uses the unrounded value, so 99.89 gives "99.9%".
[[nodiscard]] std::string percent_text(double percent);

// Remaining time as "MM:SS", or "HH:MM:SS" from one hour on (hours in full past 99). Rounded to
// whole seconds, halves up; negative or not finite counts as 0.
[[nodiscard]] std::string format_eta(double seconds);

// "512 B/s", "2 KB/s", "1.5 MB/s", "1.0 GB/s" in powers of 1024, the unit chosen on the unrounded
// value; "—" for 0, less, or not a number.
[[nodiscard]] std::string format_speed(double bytes_per_second);

}  // namespace page
