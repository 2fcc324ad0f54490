#include "download/descriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace download {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() noexcept { (void)close(); }

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: the descriptor is released either way.
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

namespace {

// How deep removal goes: far beyond anything a downloader unpacks, and well within the stack.
constexpr int kRemovalDepth = 64;

void remove_entry_at(int folder_fd, const char* name, int depth) noexcept {
  struct stat status {};
  if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    (void)::unlinkat(folder_fd, name, 0);
    return;
  }
  if (depth < kRemovalDepth) {
    const int inner = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
      // The names first: removing while reading the listing may skip entries.
      std::vector<std::string> names;
      if (DIR* listing = ::fdopendir(inner)) {
        while (const dirent* entry = ::readdir(listing)) {
          const std::string_view entry_name = entry->d_name;
          if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
        }
        for (const std::string& entry_name : names) {
          remove_entry_at(::dirfd(listing), entry_name.c_str(), depth + 1);
        }
        ::closedir(listing);
      } else {
        ::close(inner);
      }
    }
  }
  (void)::unlinkat(folder_fd, name, AT_REMOVEDIR);
}

}  // namespace

FolderListing list_folder_at(int folder_fd) noexcept {
  const int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return FolderListing();
  FolderListing listing(::fdopendir(own));
  if (!listing) ::close(own);
  return listing;
}

void remove_tree_at(int folder_fd, const char* name) noexcept {
  try {
    remove_entry_at(folder_fd, name, 0);
  } catch (...) {  // out of memory for the names: what is left stays
  }
}

}  // namespace download
