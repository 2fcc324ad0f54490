#pragma once

#include <expected>
#include <filesystem>
#include <string>

// What differs between operating systems in the host; one file of this folder is built per
// platform, chosen by CMake.
namespace host::platform {

// Shows an existing entry in the platform's file manager; the reply of the reveal command. Blocks
// until the utility has answered, so it runs on a thread of its own, never the window's.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& entry);

}  // namespace host::platform
