/*
 * Makes and removes two kinds of private folder inside a private temporary directory: a run folder
 * with a fresh name, and a partial folder with a name given by the caller, which is reused when it
 * already exists. The file system calls work relative to open directory descriptors, while the
 * stored full paths serve messages and callers. Each object shares the handle of the parent
 * directory, so the descriptor stays open for as long as a removal may still need it.
 */
#include "download/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "download/descriptor.hpp"
#include "download/text.hpp"

namespace download {

std::expected<RunFolder, SystemError> RunFolder::create(const PrivateTempDir& temp_dir) {
  // One counter for the whole process: process 4242 names its folders with the endings "4242-1",
  // "4242-2" and so on, and concurrent callers draw different numbers.
  static std::atomic<unsigned long long> next{0};
  for (;;) {
    std::string name = fmt::format("{}{}-{}", kRunFolderPrefix, ::getpid(), next.fetch_add(1) + 1);
    // A name of this process that is taken already (a folder from before a fork, say) is skipped.
    if (::mkdirat(temp_dir.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(SystemError::with_message(fmt::format(
          "{}: {}", path_display(temp_dir.path / name), SystemError::from_errno(errno).text())));
    }
    // Made just now with mode 0700 (the umask only narrows it): ours, private, not a link.
    return RunFolder(temp_dir, std::move(name));
  }
}

RunFolder::RunFolder(const PrivateTempDir& temp_dir, std::string name)
    : path_(temp_dir.path / name), parent_(temp_dir.handle), name_(std::move(name)) {}

// The source is left without a parent handle, so its destructor removes nothing and the folder
// keeps a single owner.
RunFolder::RunFolder(RunFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      parent_(std::move(other.parent_)),
      name_(std::move(other.name_)) {}

RunFolder::~RunFolder() { remove_now(parent_, name_); }

void RunFolder::remove_now(const std::shared_ptr<const UniqueFd>& parent,
                           const std::string& name) noexcept {
  if (parent && !name.empty()) remove_tree_at(parent->get(), name.c_str());
}

std::expected<std::filesystem::path, SystemError> RunFolder::write_private_file(
    const std::string& name, std::string_view contents) const {
  const auto failed = [&](int error) {
    return std::unexpected(SystemError::with_message(
        fmt::format("{}: {}", path_display(path_ / name), SystemError::from_errno(error).text())));
  };
  // After a move or hand_over_removal there is no folder left to write into, which is reported as
  // EBADF.
  if (!parent_ || name_.empty()) return failed(EBADF);
  const UniqueFd folder(
      ::openat(parent_->get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return failed(errno);
  // O_EXCL makes a name that is already taken fail with EEXIST, so an existing file is not
  // overwritten.
  UniqueFd file(::openat(folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return failed(errno);
  if (const int error = write_all(file.get(), contents.data(), contents.size()); error != 0) {
    return failed(error);
  }
  // Closing is checked too, because some file systems report a failed write only at this point.
  if (const int error = file.close(); error != 0) return failed(error);
  return path_ / name;
}

// The parent handle and name move into the returned function, so the destructor no longer removes
// the folder. It then stays until that function is called.
std::function<void()> RunFolder::hand_over_removal() {
  path_.clear();
  return [parent = std::move(parent_), name = std::exchange(name_, {})] {
    remove_now(parent, name);
  };
}

std::expected<PartialFolder, SystemError> PartialFolder::open(const PrivateTempDir& base,
                                                            std::string name) {
  const auto failed = [&](int error) {
    return std::unexpected(SystemError::with_message(fmt::format(
        "{}: {}", path_display(base.path / name), SystemError::from_errno(error).text())));
  };
  // The first attempt may find something unsuitable and delete it; the second makes the folder
  // anew. If that fails the checks as well, the result is EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(base.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    UniqueFd held(::openat(base.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // The checks look at the opened descriptor, not at the name, so the folder that passed is the
    // one kept. Mode 0750 gives 050 under the mask and is turned down; 0700 gives 0.
    if (held.valid() && ::fstat(held.get(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::getuid() && (status.st_mode & 077) == 0) {
      return PartialFolder(base, std::move(name), std::move(held));
    }
    // Not a private folder of ours: it goes, and the folder is made anew.
    remove_tree_at(base.fd(), name.c_str());
  }
  return failed(EEXIST);
}

PartialFolder::PartialFolder(const PrivateTempDir& base, std::string name, UniqueFd held)
    : path_(base.path / name),
      base_(base.handle),
      name_(std::move(name)),
      handle_(std::make_shared<const UniqueFd>(std::move(held))) {}

// Counts regular files directly in the folder. Subfolders are not entered, links are not followed,
// and a folder that cannot be listed counts as 0.
long long PartialFolder::bytes() const noexcept {
  const FolderListing listing = list_folder_at(fd());
  if (!listing) return 0;
  long long total = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    struct stat status {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      total += static_cast<long long>(status.st_size);
    }
  }
  return total;
}

PartialFolder::~PartialFolder() {
  // Fails, and keeps the folder, when anything is in it.
  if (base_ && !name_.empty()) (void)::unlinkat(base_->get(), name_.c_str(), AT_REMOVEDIR);
}

// Clearing the name makes a second call, and the destructor, do nothing.
void PartialFolder::remove() noexcept {
  if (base_ && !name_.empty()) remove_tree_at(base_->get(), name_.c_str());
  name_.clear();
}

}  // namespace download
