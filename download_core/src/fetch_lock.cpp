#include "download/fetch_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace download {
namespace {

// FNV-1a: a short, stable name for any link and folder, whatever bytes they hold.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ULL) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string FetchLock::key_for(std::string_view url, const std::filesystem::path& folder) {
  std::uint64_t key = fnv1a(folder.native());
  key = fnv1a(std::string_view("\0", 1), key);
  key = fnv1a(url, key);
  return fmt::format("{:016x}", key);
}

std::expected<std::optional<FetchLock>, SystemError> FetchLock::try_take(
    const PrivateTempDir& lock_dir, std::string_view url, const std::filesystem::path& folder) {
  std::string name = fmt::format("{}{}{}", kFetchLockPrefix, key_for(url, folder), kFetchLockSuffix);
  for (;;) {
    const int fd =
        ::openat(lock_dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(SystemError::from_errno(errno));
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::optional<FetchLock>();
      return std::unexpected(SystemError::from_errno(code));
    }
    // The holder before us removes the file before it lets go: a lock on a file that is no longer
    // at the path guards nothing, so take the one that is there now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(lock_dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return std::optional<FetchLock>(FetchLock(fd, lock_dir.handle, std::move(name)));
    }
    ::close(fd);
  }
}

FetchLock::FetchLock(FetchLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)) {}

FetchLock::~FetchLock() {
  if (fd_ < 0) return;
  ::unlinkat(folder_->get(), name_.c_str(), 0);
  ::close(fd_);
}

}  // namespace download
