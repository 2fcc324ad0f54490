#include "page/format.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "page/texts.hpp"

namespace page {
namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Nearest whole number, an exact half up (59.5 -> 60, -0.5 -> 0). x - floor(x) is exact for every
// double, so the comparison sees the value as it is.
double whole(double value) {
  const double below = std::floor(value);
  return value - below >= 0.5 ? below + 1 : below;
}

// One digit after the point. {fmt} rounds an exact tie to even (12.25 -> 12.2); the digit wanted
// is the upper one. With one decimal a double can only be an exact tie when its fraction is .25 or
// .75 (k/20 has a finite binary form only for k a multiple of 5), and then the answer is written
// out directly. Ties go away from zero, as for the positive numbers shown here.
std::string one_decimal(double value) {
  const double magnitude = std::fabs(value);
  const double integral = std::floor(magnitude);
  const double fraction = magnitude - integral;
  if (fraction == 0.25 || fraction == 0.75) {
    // Such a fraction needs bits below the units, so the integral part is far below 2^53.
    const auto units = static_cast<std::uint64_t>(integral);
    return fmt::format("{}{}.{}", value < 0 ? "-" : "", units, fraction == 0.25 ? 3 : 8);
  }
  return fmt::format("{:.1f}", value);
}

}  // namespace

std::string percent_text(double percent) {
  if (percent >= kFinishingPercent) return std::string(texts::kFinishing);
  return one_decimal(percent) + "%";
}

std::string format_eta(double seconds) {
  double rounded = std::isfinite(seconds) ? whole(seconds) : 0;
  if (rounded < 0) rounded = 0;
  // Past what a 64-bit count holds the time means nothing; keep the text finite.
  rounded = std::fmin(rounded, 9.2e18);
  const auto total = static_cast<std::uint64_t>(rounded);
  const std::uint64_t hours = total / 3600;
  const std::uint64_t minutes = total % 3600 / 60;
  const std::uint64_t secs = total % 60;
  if (hours > 0) return fmt::format("{:02}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

std::string format_speed(double bytes_per_second) {
  if (!(bytes_per_second > 0) || !std::isfinite(bytes_per_second)) {
    return std::string(texts::kUnknownSpeed);
  }
  if (bytes_per_second >= kGiB) return one_decimal(bytes_per_second / kGiB) + " GB/s";
  if (bytes_per_second >= kMiB) return one_decimal(bytes_per_second / kMiB) + " MB/s";
  if (bytes_per_second >= kKiB) return fmt::format("{:.0f} KB/s", whole(bytes_per_second / kKiB));
  return fmt::format("{:.0f} B/s", whole(bytes_per_second));
}

}  // namespace page
