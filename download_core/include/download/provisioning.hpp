#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "download/descriptor.hpp"
#include "download/errors.hpp"

namespace download {

// File name of the written-out downloader inside the temporary folder.
inline constexpr const char* kDownloaderFileName = "kadr-yt-dlp";

// The folder of this user's own where the written-out downloader, the run folders and the download
// log live.
struct PrivateTempDir {
  std::filesystem::path path;
  // The folder held open: what is made, opened or removed inside it goes through this descriptor,
  // so renaming a folder on its path cannot send it elsewhere.
  std::shared_ptr<const UniqueFd> handle;
  // Set when the usual folder could not be used: the usual folder (or the temporary folder it
  // would be in) and what is wrong with it.
  std::optional<std::string> usual_refused;
  // Set when `path` is a folder made for this process alone, which no other process looks at.
  bool this_process_only = false;

  [[nodiscard]] int fd() const noexcept { return handle ? handle->get() : -1; }
};

// "kadron-<uid>" inside the system temporary folder (TMPDIR when set and not empty, else /tmp, or
// the per-user folder under /var/folders on macOS), made with mode 0700 and used only while it is
// a real folder of ours that nobody else may enter.
// - The temporary folder is taken by its real path, and only when nobody but this user and root
//   can rename or replace anything on the way to it: every folder from the root down belongs to
//   this user or root and is writable by nobody else, unless it has the sticky bit. Otherwise the
//   per-user base of the platform is used instead (on Linux XDG_RUNTIME_DIR when it is a 0700
//   folder of this user, else /tmp; the per-user folder on macOS), and said in `usual_refused`.
// - When the name is held by anything else, "kadron-<uid>" in the per-user base when that is a
//   folder only this user can enter (XDG_RUNTIME_DIR on Linux, the per-user folder on macOS), so
//   that the user's processes still meet in one folder; else a fresh private folder
//   "kadron-<uid>.XXXXXX" beside it, made once for this process, locked while the process lives
//   and removed when it ends; those of processes that ended without removing theirs are removed
//   by the next process.
// Fails only when no folder can be made safely; the error names the folder and what is wrong.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> private_temp_dir();

// Where unfinished downloads wait: "kadron" in the user's cache folder (~/.cache or
// $XDG_CACHE_HOME on Linux, ~/Library/Caches on macOS; made when absent), a folder of this user's
// that nobody else may enter, on a path nobody else can change; else private_temp_dir(). Not the
// download folder: anything may stand there (a link at an unfinished file's name, left by an
// archive unpacked into it), and the downloader would write through it.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> partial_downloads_dir();

// Moves the finished file `name` out of the folder open as `from_dir` into `folder`, under its own
// name when that is free, else "name (1).ext" up to "(99)". Nothing that stands in `folder` is
// followed or replaced: a link, a folder or a file that appeared meanwhile keeps its name. When a
// regular file with the same bytes already has the name (the same video saved before), that file
// is the result and the moved one goes. Across file systems the file is copied as a new file.
// Gives the path the file has now.
[[nodiscard]] std::expected<std::filesystem::path, SystemError> move_into_folder(
    int from_dir, const std::string& name, const std::filesystem::path& folder);

// The path of private_temp_dir().
[[nodiscard]] std::expected<std::filesystem::path, SystemError> user_temp_dir();

// Makes `folder` with mode 0700 unless it exists, and accepts it only as a real folder (not a
// link) owned by this user that nobody else may enter. Returns the folder held open. The error
// names the folder and the problem.
[[nodiscard]] std::expected<UniqueFd, SystemError> ensure_private_folder(
    const std::filesystem::path& folder);

// What is wrong on the way to the folder at `real_path` (a path with no link in it): the first
// folder from the root down that belongs to someone other than this user and root, or that others
// may write to without the sticky bit, and why. Absent when nothing is.
[[nodiscard]] std::optional<std::string> unsafe_folder_on_path(
    const std::filesystem::path& real_path);

// The folder a local socket of this user's goes into, held open: on Linux "kadron" in
// XDG_RUNTIME_DIR when that is a safe 0700 folder of this user, else the private temporary folder.
// A socket's path must stay short: when `socket_name` in that folder would not fit, the private
// folder in the platform's per-user base. An error when no folder that other starts would look
// at too can be had.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> user_socket_dir(
    std::string_view socket_name);

// The user's home folder: HOME when set and not empty, else the account database's entry for the
// current user; absent when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> user_home_dir();

// Writes the embedded downloader to <private temporary folder>/kadr-yt-dlp with mode 0755 and
// returns its path. Done afresh at every call.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary();
// The same into the private temporary folder `folder`, through its descriptor.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary(
    const PrivateTempDir& folder);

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

}  // namespace download
