#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "download/errors.hpp"

namespace download {

// A private temporary folder for one run of the downloader, "run-<pid>-<n>" inside the
// application's temporary folder. yt-dlp's single-file builds unpack themselves into their
// temporary folder at every start and tidy up only when they end normally; a cancel kills them
// first, so the folder goes with the run instead.
class RunFolder {
 public:
  // Removes the "run-*" folders of processes that no longer exist (real folders of this user
  // only, never links), then makes a new folder with mode 0700.
  [[nodiscard]] static std::expected<RunFolder, SystemError> create(
      const std::filesystem::path& temp_dir);

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  // Removes the folder with everything in it; links inside are removed, never followed.
  ~RunFolder();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Leaves the removal to the caller: what to call once the downloader has been reaped.
  [[nodiscard]] std::function<void()> hand_over_removal();

 private:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from or handed over
};

}  // namespace download
