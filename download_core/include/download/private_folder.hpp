#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/descriptor.hpp"
#include "download/errors.hpp"

// The user's private folder: where the written-out downloader, the run folders, the per-link locks
// and the download log live, how it is chosen and checked, its fallbacks, and the one sweep of
// what ended processes left in it. Also the folder unfinished downloads wait in.
namespace download {

// What lives in the private folder, by name.
// The written-out downloader; "kadr-yt-dlp.XXXXXX" while it is being written.
inline constexpr const char* kDownloaderFileName = "kadr-yt-dlp";
// A run's own folder: "run-<pid>-<n>".
inline constexpr std::string_view kRunFolderPrefix = "run-";
// A per-link lock: "fetch-<key>.lock".
inline constexpr std::string_view kFetchLockPrefix = "fetch-";
inline constexpr std::string_view kFetchLockSuffix = ".lock";
// The folder one link's download is made in, in partial_downloads_dir(): "partial-<key>".
inline constexpr std::string_view kPartialFolderPrefix = "partial-";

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

// The user's runtime folder (XDG_RUNTIME_DIR on Linux; none on macOS) by its real path, when it is a
// folder of this user's that nobody else may enter, on a path nobody else can change.
[[nodiscard]] std::optional<std::filesystem::path> private_runtime_dir();

// "kadron-<uid>" in the platform's own temporary folder (/tmp, macOS's per-user folder) whatever
// TMPDIR says, checked as private_temp_dir() checks its folder: for a path that must stay short.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> private_folder_in_system_temp();

// Removes what processes that ended left in the private folder: half-written downloader images
// and per-link lock files that nobody holds and that are over a minute old (their makers lock them
// just after making them), and the run folders of processes that no longer exist. Only entries of
// this user's by those names are touched, never through a link; the written-out downloader stays.
void sweep_private_folder(const PrivateTempDir& folder);

// Where unfinished downloads wait: "kadron" in the user's cache folder (~/.cache or
// $XDG_CACHE_HOME on Linux, ~/Library/Caches on macOS; made when absent), a folder of this user's
// that nobody else may enter, on a path nobody else can change; else private_temp_dir(). Not the
// download folder: anything may stand there (a link at an unfinished file's name, left by an
// archive unpacked into it), and the downloader would write through it.
[[nodiscard]] std::expected<PrivateTempDir, SystemError> partial_downloads_dir();

// Removes the folders of unfinished downloads in `partials` (partial_downloads_dir()) that nothing
// has been written to for `unused_for`, unless their link's lock in `locks` is held: a download
// cancelled or failed long ago that was never started again. Only real folders of this user's.
void sweep_partial_folders(const PrivateTempDir& partials, const PrivateTempDir& locks,
                           std::chrono::seconds unused_for);

// How long the unfinished file of a link not started again is kept for a resume: a week.
inline constexpr std::chrono::seconds kPartialKeptFor = std::chrono::hours(24 * 7);

}  // namespace download
