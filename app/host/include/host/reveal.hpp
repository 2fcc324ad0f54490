#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The platform ways of showing a file in the file manager, each usable on any POSIX system so that
// all of them can be tested on one machine. reveal_downloaded_file picks the one of its platform.
namespace host::reveal {

// Each blocks its caller until the utility has answered: never call them on the window's thread.

// macOS: `open -R <path>`, waited for until it ends.
[[nodiscard]] std::expected<void, std::string> with_open(const std::filesystem::path& path);

// Free desktops: the file manager's org.freedesktop.FileManager1.ShowItems call through gdbus
// (waited for, with a time limit); when that is not available, `xdg-open` on the folder that holds
// the entry, waited for until it ends.
[[nodiscard]] std::expected<void, std::string> with_file_manager1(
    const std::filesystem::path& path);

// A file:// URI of an absolute path, every byte other than unreserved characters and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace host::reveal
