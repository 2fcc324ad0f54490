#include "cli_format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "download/text.hpp"

namespace kadr::cli {
namespace {

constexpr std::string_view kDetailsAbove = "Подробности — в строках выше.";

// Rounds to `decimals` digits with halves going up, the way the window rounds.
double round_half_up(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::floor(value * scale + 0.5) / scale;
}

}  // namespace

std::string percent_text(double percent) {
  if (percent >= 99.9) return "Завершение...";
  return fmt::format("{:.1f}%", round_half_up(percent, 1));
}

std::string format_eta(double seconds) {
  // Beyond this no clock is worth reading, and the count must fit the integer it becomes.
  constexpr double kLongest = 1e15;
  double rounded = std::floor(seconds + 0.5);
  if (!std::isfinite(rounded) || !(rounded > 0)) rounded = 0;  // unknown, as the window shows it
  rounded = std::min(rounded, kLongest);
  const auto total = static_cast<unsigned long long>(rounded);
  const auto hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
  if (hours > 0) return fmt::format("{:02}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

std::string format_speed(double bytes) {
  constexpr double kib = 1024.0, mib = kib * 1024.0, gib = mib * 1024.0;
  if (!(bytes > 0)) return "—";
  if (bytes >= gib) return fmt::format("{:.1f} GB/s", round_half_up(bytes / gib, 1));
  if (bytes >= mib) return fmt::format("{:.1f} MB/s", round_half_up(bytes / mib, 1));
  if (bytes >= kib) return fmt::format("{:.0f} KB/s", round_half_up(bytes / kib, 0));
  return fmt::format("{:.0f} B/s", round_half_up(bytes, 0));
}

std::string terminal_progress(const download::update::Progress& p) {
  std::string text = percent_text(p.percent);
  // An infinite remaining time is as unknown as none.
  if (p.percent < 99.9 && p.eta_seconds > 0 && std::isfinite(p.eta_seconds)) {
    text += "  Осталось: " + format_eta(p.eta_seconds);
  }
  if (p.percent < 99.9 && p.speed_bytes > 0) text += "  Скорость: " + format_speed(p.speed_bytes);
  return text;
}

std::string failure_text(const download::DownloadError& error) {
  return error.message(kDetailsAbove);
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    out += text::escape_controls(text.substr(at, end - at));
    if (end == std::string_view::npos) return out;
    out += '\n';
    at = end + 1;
  }
}

}  // namespace kadr::cli
