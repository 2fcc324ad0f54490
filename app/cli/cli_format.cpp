#include "cli_format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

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

namespace {

// Length of the UTF-8 sequence starting at `text[at]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    const bool control = length == 1 ? (lead < 0x20 && lead != '\t') || lead == 0x7F
                                     // U+0080 to U+009F
                                     : length == 2 && lead == 0xC2 &&
                                           static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0) {
      append_escaped(out, text.substr(at, 1));
      at += 1;
    } else if (control) {
      append_escaped(out, text.substr(at, length));
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace kadr::cli
