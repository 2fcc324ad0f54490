#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The length of the well-formed UTF-8 sequence at bytes[at], its code point in `out`; 0 when there
// is none (a byte that starts nothing, a sequence cut short, overlong, a surrogate, past U+10FFFF).
[[nodiscard]] std::size_t decode_at(std::string_view bytes, std::size_t at, char32_t& out) noexcept;

// How many bytes the maximal prefix of an invalid sequence at bytes[at] takes (at least 1): what
// one U+FFFD stands for.
[[nodiscard]] std::size_t invalid_prefix_at(std::string_view bytes, std::size_t at) noexcept;

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence left out, as a program that prints a path it
// cannot encode may show it.
[[nodiscard]] std::string utf8_dropping_invalid(std::string_view bytes);

// The one table of white space: Unicode's White_Space, and the invisible spaces copied text carries
// at its ends (U+200B zero width space, U+FEFF byte order mark).
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The characters of that table that end a line.
[[nodiscard]] constexpr bool ends_line(char32_t c) noexcept {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Removes white space (the table above) from both ends. Text that is not valid UTF-8 at an end is
// left as it is there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Lowers the ASCII letters A to Z and leaves every other byte as it is.
[[nodiscard]] std::string lower_ascii(std::string_view text);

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

}  // namespace text
