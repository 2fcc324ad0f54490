#pragma once

#include <dirent.h>

#include <cstddef>
#include <memory>

namespace download {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;
  // Closes the descriptor and reports how that went: 0 or the error number (a delayed write
  // error of the file system shows here).
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, retrying after EINTR and short writes: 0 or the error number. A write that
// makes no progress counts as an error (EIO) rather than being tried for ever.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size) noexcept;

struct CloseListing {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};
using FolderListing = std::unique_ptr<DIR, CloseListing>;

// A listing of the folder open as `folder_fd`, on a descriptor of its own (so its reading position
// is not shared); empty when it cannot be had. Its dirfd() serves the *at calls on its entries.
[[nodiscard]] FolderListing list_folder_at(int folder_fd) noexcept;

// Removes the entry `name` of the folder open as `folder_fd`, and when it is a folder everything
// in it first. Every step goes through descriptors of the folders on the way: a link is removed,
// never followed, and a folder renamed meanwhile cannot send the removal elsewhere. Best effort.
void remove_tree_at(int folder_fd, const char* name) noexcept;

}  // namespace download
