#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace download {

// Removes Unicode White_Space characters from both ends. Text that is not valid UTF-8 at an end is
// left as it is there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Lowers the ASCII letters A to Z and leaves every other byte as it is.
[[nodiscard]] std::string lower_ascii(std::string_view text);

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence left out, as a program that prints a path it
// cannot encode may show it.
[[nodiscard]] std::string utf8_dropping_invalid(std::string_view bytes);

// The ways a program may print a path whose bytes are not all UTF-8: the bytes themselves, the
// text with U+FFFD in their place, and the text with them left out. For a UTF-8 path, three times
// the same.
[[nodiscard]] std::array<std::string, 3> printed_forms(const std::filesystem::path& path);

// A path as text for people and for the page: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

// The value of an environment variable, absent when unset.
[[nodiscard]] std::optional<std::string> env_value(const char* name);

// Whether the byte is one of the ASCII digits 0 to 9.
[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A setting's value as it counts: trimmed, absent when unset, blank or not UTF-8. Points into `raw`.
[[nodiscard]] inline std::optional<std::string_view> usable_value(
    const std::optional<std::string>& raw) {
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}
// The view would outlive a temporary.
std::optional<std::string_view> usable_value(std::optional<std::string>&&) = delete;

// An override variable of ours decides when it is set, valid UTF-8 and not blank: the word none
// (any ASCII case) switches the option off, any other value is the answer, trimmed and otherwise
// exactly as written. When it does not decide, `fallback()` does.
template <typename Fallback>
[[nodiscard]] std::optional<std::string> override_or(const std::optional<std::string>& raw,
                                                     Fallback fallback) {
  if (const auto value = usable_value(raw)) {
    if (lower_ascii(*value) == "none") return std::nullopt;
    return std::string(*value);
  }
  return fallback();
}

}  // namespace download
