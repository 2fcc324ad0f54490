#pragma once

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

// A path as text for people and for the page: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

// The value of an environment variable, absent when unset.
[[nodiscard]] std::optional<std::string> env_value(const char* name);

// Whether the byte is one of the ASCII digits 0 to 9.
[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// What an override variable of ours says: nothing (unset, not UTF-8 or blank), "switched off" (the
// word none in any ASCII case), or a value, trimmed and otherwise exactly as written.
struct Override {
  enum class Kind { NotGiven, SwitchedOff, Given };
  Kind kind = Kind::NotGiven;
  std::string value;  // for Given
};
[[nodiscard]] Override read_override(const std::optional<std::string>& raw);

}  // namespace download
