#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace download {

// Removes Unicode White_Space characters from both ends. Text that is not valid UTF-8 at an end is
// left as it is there.
std::string_view trim_white_space(std::string_view text) noexcept;

// Lowers the ASCII letters A to Z and leaves every other byte as it is.
std::string lower_ascii(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for people and for the page: invalid UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The value of an environment variable, absent when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace download
