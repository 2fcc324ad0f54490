#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "download/errors.hpp"
#include "download/private_folder.hpp"

namespace download {

// A private temporary folder for one run of the downloader, "run-<pid>-<n>" inside the
// application's temporary folder. yt-dlp's single-file builds unpack themselves into their
// temporary folder at every start and tidy up only when they end normally; a cancel kills them
// first, so the folder goes with the run instead.
class RunFolder {
 public:
  // Makes a new folder with mode 0700. Those of processes that ended are swept with the private
  // folder (sweep_private_folder).
  [[nodiscard]] static std::expected<RunFolder, SystemError> create(
      const PrivateTempDir& temp_dir);

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  // Removes the folder with everything in it, through the temporary folder's descriptor; links
  // inside are removed, never followed.
  ~RunFolder();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Writes a new file `name` with `contents` into the folder, readable by the user alone (0600),
  // through the folder's descriptor: nothing that stands at that name is followed or replaced.
  // Gives the file's path.
  [[nodiscard]] std::expected<std::filesystem::path, SystemError> write_private_file(
      const std::string& name, std::string_view contents) const;
  // Leaves the removal to the caller: what to call once the downloader has been reaped.
  [[nodiscard]] std::function<void()> hand_over_removal();

 private:
  RunFolder(const PrivateTempDir& temp_dir, std::string name);
  static void remove_now(const std::shared_ptr<const UniqueFd>& parent,
                         const std::string& name) noexcept;

  std::filesystem::path path_;  // empty once moved from or handed over
  std::shared_ptr<const UniqueFd> parent_;
  std::string name_;  // the folder's name in the temporary folder; empty when not ours to remove
};

// The folder where one link's download into one folder is made: "partial-<key>" (FetchLock's key)
// in partial_downloads_dir(). The downloader writes its unfinished and finished files there, never
// in the download folder; the job moves the finished file out. A cancelled or failed download
// leaves its unfinished file there, where the next try of the same link resumes it.
class PartialFolder {
 public:
  // Made with mode 0700 when absent; kept when it is a real folder of this user's that nobody else
  // may enter; anything else at the name is removed (never followed) and the folder made anew.
  [[nodiscard]] static std::expected<PartialFolder, SystemError> open(const PrivateTempDir& base,
                                                                     std::string name);

  PartialFolder(PartialFolder&&) noexcept = default;
  PartialFolder& operator=(PartialFolder&&) = delete;
  PartialFolder(const PartialFolder&) = delete;
  PartialFolder& operator=(const PartialFolder&) = delete;
  // Removes the folder when the try left nothing in it: only an unfinished file is worth keeping.
  ~PartialFolder();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return handle_ ? handle_->get() : -1; }
  // The bytes of the regular files in it, as they stand now.
  [[nodiscard]] long long bytes() const noexcept;
  // Removes it with everything in it, once the download is done.
  void remove() noexcept;

 private:
  PartialFolder(const PrivateTempDir& base, std::string name, UniqueFd held);

  std::filesystem::path path_;
  std::shared_ptr<const UniqueFd> base_;
  std::string name_;
  std::shared_ptr<const UniqueFd> handle_;
};

}  // namespace download
