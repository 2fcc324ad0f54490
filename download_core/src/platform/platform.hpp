#pragma once

// What differs between operating systems, behind small functions. Exactly one of the files in this
// folder (linux.cpp, macos.cpp) is built, chosen by CMake; no other file of the library asks which
// system it runs on.

#include <spawn.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>

#include "download/errors.hpp"

namespace download::platform {

// The process environment as a spawned child inherits it.
char** environment() noexcept;

// A pipe whose two ends are close-on-exec from the start; 0 or the error number.
int make_cloexec_pipe(int fds[2]) noexcept;

// Spawn flags added to the process group and signal settings every child gets.
short extra_spawn_flags() noexcept;

// Keeps our `fd` open in the child (where descriptors are closed by default); 0 or the error.
int keep_in_child(posix_spawn_file_actions_t* actions, int fd) noexcept;

// Closes every descriptor from `lowest` up in the child, where descriptors are not closed by
// default; 0 or the error.
int close_in_child_from(posix_spawn_file_actions_t* actions, int lowest) noexcept;

// Closes every descriptor of this process from `lowest` up to below `limit`, the descriptor limit
// read beforehand. Async-signal-safe: it runs in a forked copy of a process with other threads.
void close_own_descriptors_from(int lowest, int limit) noexcept;

// A file's modification time in nanoseconds since the epoch.
long long modification_time_ns(const struct stat& status) noexcept;

// The clock the file system stamps files with.
clockid_t file_clock() noexcept;

// Folders to look for programs in after the search path: on macOS those of
// mac_program_folders_for(PATH) (an application started from the Finder has launchd's PATH,
// without the folders where Mac users install Deno and Node.js); none on Linux.
std::vector<std::filesystem::path> program_folders_after_path();

// The system temporary folder when TMPDIR is unset or empty.
std::filesystem::path default_temp_dir();

// The folder the system keeps for this user's sockets and other runtime files while the user is
// logged in, as the environment names it (XDG_RUNTIME_DIR on Linux when absolute); absent where
// there is none. Whether it is safe to use is for the caller to check.
std::optional<std::filesystem::path> user_runtime_dir();

// The user's folder for cached files, given the home folder ($XDG_CACHE_HOME when absolute, else
// ~/.cache on Linux; ~/Library/Caches on macOS). Whether it is safe to use is for the caller.
std::filesystem::path cache_dir_in(const std::filesystem::path& home);

// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir`, but only
// when nothing stands at `to`: an existing entry is neither replaced nor followed. 0 or the error
// number (EEXIST when the name is taken, EXDEV across file systems).
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// The folder downloads are saved into, given the home folder.
std::filesystem::path download_dir_in(const std::filesystem::path& home);

// The proxy of the desktop's or system's own settings, absent for none; each probe gets `limit`.
std::optional<std::string> system_proxy_url(std::chrono::milliseconds limit);

// The downloader's name of the user's default web browser, absent when it has none or cannot be
// told; each probe gets `limit`.
std::optional<std::string> default_browser_cookie_source(std::chrono::milliseconds limit);

// strtod in the C locale, whatever the process locale says.
double strtod_c_locale(const char* text, char** end) noexcept;

}  // namespace download::platform
