#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text/unicode.hpp"

// Text of the download's own: paths as shown, the link as logged, settings from the environment.
// The Unicode underneath (decoding, white space, escaping) is the text library's.
namespace download {

// The ways a program may print a path whose bytes are not all UTF-8: the bytes themselves, the
// text with U+FFFD in their place, and the text with them left out. For a UTF-8 path, three times
// the same.
[[nodiscard]] std::array<std::string, 3> printed_forms(const std::filesystem::path& path);

// A path as text for people and for the page: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

// A link as the download log shows it: without the user name and password its authority may carry
// ("https://user:secret@host/v" shows as "https://host/v"), as the proxy's address is shown. The
// authority ends at the first "/", "?" or "#"; an "@" after that (a path "/@name") is the link's own.
[[nodiscard]] std::string link_for_display(std::string_view link);

// The value of an environment variable, absent when unset.
[[nodiscard]] std::optional<std::string> env_value(const char* name);

// Whether the byte is one of the ASCII digits 0 to 9.
[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A setting's value as it counts: trimmed, absent when unset, blank or not UTF-8. Points into `raw`.
[[nodiscard]] inline std::optional<std::string_view> usable_value(
    const std::optional<std::string>& raw) {
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*raw);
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
    if (text::lower_ascii(*value) == "none") return std::nullopt;
    return std::string(*value);
  }
  return fallback();
}

}  // namespace download
