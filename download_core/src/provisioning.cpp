#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <random>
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

// A new file "kadr-yt-dlp.XXXXXX" (six random letters and digits) inside the folder, made by this
// call and by nobody before it. Its name goes to `name`; -1 with errno set when none can be made.
int make_unfinished_image(int folder_fd, std::string& name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = std::string(kDownloaderFileName) + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const int fd = ::openat(folder_fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary() {
  if (embedded_downloader_image().empty()) {
    return std::unexpected(DownloadError(error::UnsupportedPlatform{}));
  }
  auto temp_dir = private_temp_dir();
  if (!temp_dir) {
    return std::unexpected(DownloadError(error::PrepareBinary{std::move(temp_dir.error())}));
  }
  return resolve_embedded_yt_dlp_binary(*temp_dir);
}

std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary(
    const PrivateTempDir& temp_dir) {
  const auto image = embedded_downloader_image();
  if (image.empty()) return std::unexpected(DownloadError(error::UnsupportedPlatform{}));
  const int folder = temp_dir.fd();

  // The image goes to a fresh file that nobody else can have prepared, and is then renamed over
  // the final name, all through the folder's descriptor: a file or link planted under either name
  // cannot redirect the write, nor can a rename of the folder itself, and a downloader still
  // running from an earlier download does not block this one.
  sweep_private_folder(temp_dir);
  std::string temp_name;
  UniqueFd file(make_unfinished_image(folder, temp_name));
  if (!file.valid()) return prepare_failed(errno);
  // Held while the file is unfinished, so another copy of the program leaves it alone. A shared
  // lock, so that the read-only descriptor below can hold it on past the close.
  (void)::flock(file.get(), LOCK_SH);

  UniqueFd holder;
  const auto fail = [&](int code) {
    file.reset();
    ::unlinkat(folder, temp_name.c_str(), 0);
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
  holder = UniqueFd(::openat(folder, temp_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (holder.valid()) (void)::flock(holder.get(), LOCK_SH);
  if (const int code = file.close(); code != 0) return fail(code);
  if (::renameat(folder, temp_name.c_str(), folder, kDownloaderFileName) != 0) return fail(errno);
  return temp_dir.path / kDownloaderFileName;
}

}  // namespace download
