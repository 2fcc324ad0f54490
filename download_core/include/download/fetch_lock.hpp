#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/errors.hpp"
#include "download/private_folder.hpp"

namespace download {

// Held while one download fetches one link into one folder. Two downloads of the same link into
// the same folder would write the same unfinished file and spoil it, so a second one of the same
// user (another window, another kadron-cli, another thread) does not get it. The lock is a file
// in the user's private temporary folder, locked with flock: it is let go when its holder ends,
// however it ends.
class FetchLock {
 public:
  // The lock for `url` into `folder`, kept as a file in `lock_dir`. Absent when another download
  // holds it; an error when the lock file cannot be made or locked.
  [[nodiscard]] static std::expected<std::optional<FetchLock>, SystemError> try_take(
      const PrivateTempDir& lock_dir, std::string_view url, const std::filesystem::path& folder);

  // The short name of `url` fetched into `folder`, the same for every download of that pair: the
  // lock file's and the unfinished download's folder's.
  [[nodiscard]] static std::string key_for(std::string_view url, const std::filesystem::path& folder);

  FetchLock(FetchLock&& other) noexcept;
  FetchLock& operator=(FetchLock&&) = delete;
  FetchLock(const FetchLock&) = delete;
  FetchLock& operator=(const FetchLock&) = delete;
  // Removes the lock file while still holding it, then lets go.
  ~FetchLock();

 private:
  FetchLock(int fd, std::shared_ptr<const UniqueFd> folder, std::string name)
      : fd_(fd), folder_(std::move(folder)), name_(std::move(name)) {}
  int fd_;
  std::shared_ptr<const UniqueFd> folder_;  // the folder the lock file is in, held open
  std::string name_;
};

}  // namespace download
