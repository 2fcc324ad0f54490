#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "download/descriptor.hpp"
#include "download/embedded_image.hpp"

namespace download {
namespace {

std::unexpected<DownloadError> prepare_failed(int code) {
  return std::unexpected(DownloadError(error::PrepareBinary{SystemError::from_errno(code)}));
}

// How old, in seconds, an unlocked half-written image must be before it counts as abandoned.
constexpr std::time_t kUnfinishedImageAge = 60;

// Whether `name` is one of our half-written images: "kadr-yt-dlp." and mkostemp's six characters.
bool is_unfinished_image_name(std::string_view name) {
  const std::string_view base = kDownloaderFileName;
  return name.size() == base.size() + 7 && name.starts_with(base) && name[base.size()] == '.';
}

// Removes images an interrupted earlier write left behind (a 38 MB file each): only files of ours
// by that name, owned by us, that no writer holds any more (a writer keeps its file locked until
// it has its final name) and that were not just made.
void remove_unfinished_images(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_unfinished_image_name(entry->d_name)) continue;
    const int fd = ::openat(::dirfd(listing.get()), entry->d_name,
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::getuid()) {
      continue;
    }
    // A writer takes its lock just after it made the file: a file that new may be one whose
    // writer has not got there yet.
    if (std::time(nullptr) - status.st_mtime < kUnfinishedImageAge) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer holds it
    ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
  }
}

}  // namespace

std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary() {
  const auto image = embedded_downloader_image();
  if (image.empty()) return std::unexpected(DownloadError(error::UnsupportedPlatform{}));

  auto temp_dir = user_temp_dir();
  if (!temp_dir) {
    return std::unexpected(DownloadError(error::PrepareBinary{std::move(temp_dir.error())}));
  }
  const std::filesystem::path& folder = *temp_dir;
  const std::filesystem::path target = folder / kDownloaderFileName;

  // The image goes to a fresh file that nobody else can have prepared, and is then renamed over
  // the final name: a file or link planted under that name in a shared folder cannot redirect the
  // write, and a downloader still running from an earlier download does not block this one.
  remove_unfinished_images(folder);
  std::string temp_name = (folder / (std::string(kDownloaderFileName) + ".XXXXXX")).native();
  UniqueFd file(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!file.valid()) return prepare_failed(errno);
  // Held while the file is unfinished, so another copy of the program leaves it alone. A shared
  // lock, so that the read-only descriptor below can hold it on past the close.
  (void)::flock(file.get(), LOCK_SH);

  UniqueFd holder;
  const auto fail = [&](int code) {
    file.reset();
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  };
  if (const int code = write_all(file.get(), image.data(), image.size()); code != 0) {
    return fail(code);
  }
  if (::fchmod(file.get(), 0755) != 0) return fail(errno);
  // The writing descriptor is closed before the rename (a file still open for writing under the
  // final name cannot be started by anyone: ETXTBSY), but the lock stays with a read-only one
  // until the file has its final name: another copy's clean-up never sees it unlocked under the
  // temporary name.
  holder = UniqueFd(::open(temp_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (holder.valid()) (void)::flock(holder.get(), LOCK_SH);
  if (const int code = file.close(); code != 0) return fail(code);
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(errno);
  return target;
}

}  // namespace download
