#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace download {

// The most a link file may hold: a link is at most 64 KiB, and its file says little else.
inline constexpr std::size_t kLinkFileLimit = 256 * 1024;

// The link a link file holds, as a browser or the Finder saves one: a macOS ".webloc" (a property
// list, XML or binary, whose "URL" is the link) or an Internet shortcut ".url" (an INI text whose
// "[InternetShortcut]" section has "URL="). Judged by the contents, not the name. Absent for any
// other file, one over kLinkFileLimit, or one without a link; what the link is worth is for the link
// rule to say.
std::optional<std::string> link_in_link_file_text(std::string_view contents);

// The same for the file at `path`, which is outside input: only a regular file is read (a FIFO or a
// device is not waited on), and at most kLinkFileLimit + 1 bytes of it.
std::optional<std::string> link_in_link_file(const std::filesystem::path& path);

}  // namespace download
