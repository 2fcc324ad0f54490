#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/errors.hpp"

// The download folder: where it is, its making, the finished file moved into it, and which file a
// download saved. With the Linux desktop's reader of the XDG user folders.
namespace download {

// The user's home folder: HOME when set and not empty, else the account database's entry for the
// current user; absent when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> user_home_dir();

// The folder downloads are saved into: Downloads in the home folder (on Linux the XDG download
// folder of user-dirs.dirs when it names one). It may not exist yet.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_download_dir();

// Creates the folder and its missing parents (mode 0777 less the umask); an existing folder is fine.
[[nodiscard]] std::expected<void, DownloadError> create_download_dir(const std::filesystem::path& dir);

// The most recently modified regular file directly inside `dir` (links followed for the type, the
// link's own time for the age). Absent when there is none or the folder cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> newest_file_in_dir(const std::filesystem::path& dir);

// The file a download that began at `started_ns` (nanoseconds since the epoch, as the file system
// stamps files) saved into `dir`:
// - when the downloader named a file on its standard output (`named`, the last such name;
//   relative names taken from the current folder), that file looked up by its name in `dir`, as
//   long as it was named in `dir` (printed as bytes, or as text with the bytes that are not UTF-8
//   replaced or left out), is a regular file there and is not an unfinished ".part";
// - when it named none, the newest regular file of `dir` modified at or after `started_ns` that is
//   not an unfinished download.
// Absent when there is no such file: nothing was saved.
[[nodiscard]] std::optional<std::filesystem::path> file_saved_by_download(
    const std::filesystem::path& dir, const std::optional<std::string>& named,
    long long started_ns);

// The file system's clock now, in nanoseconds since the epoch: what a file written now is stamped
// with, never later.
[[nodiscard]] long long file_clock_now_ns() noexcept;

// Moves the finished file `name` out of the folder open as `from_dir` into `folder`, under its own
// name when that is free, else "name (1).ext" up to "(99)". Nothing that stands in `folder` is
// followed or replaced: a link, a folder or a file that appeared meanwhile keeps its name. When a
// regular file with the same bytes already has the name (the same video saved before), that file
// is the result and the moved one goes. Across file systems the file is copied as a new file.
// Gives the path the file has now.
[[nodiscard]] std::expected<std::filesystem::path, SystemError> move_into_folder(
    int from_dir, const std::string& name, const std::filesystem::path& folder);

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file (KEY="value" lines; "$HOME/" at the
// start of a value stands for `home`; a backslash takes the next character literally; comments,
// other keys and lines of another shape are skipped; the last assignment counts). Absent when the
// key is missing, its value is not UTF-8, not absolute, or names the home folder itself.
[[nodiscard]] std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view content, const std::filesystem::path& home);

}  // namespace download
