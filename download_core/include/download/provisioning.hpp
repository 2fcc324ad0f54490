#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "download/errors.hpp"

namespace download {

// File name of the written-out downloader inside the temporary folder.
inline constexpr const char* kDownloaderFileName = "kadr-yt-dlp";

// The folder of this user's own where the written-out downloader, the run folders and the download
// log live.
struct PrivateTempDir {
  std::filesystem::path path;
  // Set when the usual folder could not be used and `path` is a fresh one made for this process:
  // the usual folder and what is wrong with it.
  std::optional<std::string> usual_refused;
};

// "kadron-<uid>" inside the system temporary folder (TMPDIR when set and not empty, else /tmp, or
// the per-user folder under /var/folders on macOS), made with mode 0700 and used only while it is
// a real folder of ours that nobody else may enter. When that name is held by anything else, a
// fresh private folder "kadron-<uid>.XXXXXX" beside it, made once for this process. Fails only when
// neither can be made; the error names the folder and what is wrong.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> private_temp_dir();

// The path of private_temp_dir().
[[nodiscard]] std::expected<std::filesystem::path, SystemError> user_temp_dir();

// Makes `folder` with mode 0700 unless it exists, and accepts it only as a real folder (not a
// link) owned by this user that nobody else may enter. The error names the folder and the problem.
[[nodiscard]] std::expected<void, SystemError> ensure_private_folder(
    const std::filesystem::path& folder);

// The user's home folder: HOME when set and not empty, else the account database's entry for the
// current user; absent when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> user_home_dir();

// Writes the embedded downloader to <private temporary folder>/kadr-yt-dlp with mode 0755 and
// returns its path. Done afresh at every call.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary();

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
