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

// Whether the code point is a control character (C0, DEL or C1) or one of the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069): characters that move a
// terminal's cursor, start a line of their own or turn the text around them, so that a name can
// show another extension than it has.
[[nodiscard]] constexpr bool is_control_or_bidi_override(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Text from outside (a file name, a downloader line) as one line that shows what it holds: every
// byte of such a character other than tab, and every byte that is not UTF-8, becomes "\xHH", line
// feeds among them. The rest is left as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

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
