#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "download/embedded_image.hpp"
#include "download/text.hpp"

namespace download {
namespace {

std::unexpected<DownloadError> prepare_failed(int code) {
  return std::unexpected(DownloadError(error::PrepareBinary{SystemError::from_errno(code)}));
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

struct ModTime {
  long long seconds;
  long nanoseconds;
  bool operator>(const ModTime& other) const {
    return seconds != other.seconds ? seconds > other.seconds : nanoseconds > other.nanoseconds;
  }
};

ModTime modification_time(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<long long>(st.st_mtimespec.tv_sec), st.st_mtimespec.tv_nsec};
#else
  return {static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
#endif
}

}  // namespace

std::filesystem::path user_temp_dir() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
#if defined(__APPLE__)
  // The per-user temporary folder under /var/folders.
  if (const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0); size > 0) {
    std::string buffer(size, '\0');
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), size) > 0) {
      buffer.resize(size - 1);
      if (!buffer.empty()) return buffer;
    }
  }
#endif
  return "/tmp";
}

std::optional<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary() {
  const auto image = embedded_downloader_image();
  if (image.empty()) return std::unexpected(DownloadError(error::UnsupportedPlatform{}));

  const std::filesystem::path folder = user_temp_dir();
  const std::filesystem::path target = folder / kDownloaderFileName;

  // The image goes to a fresh file that nobody else can have prepared, and is then renamed over
  // the final name: a file or link planted under that name in a shared folder cannot redirect the
  // write, and a downloader still running from an earlier download does not block this one.
  std::string temp_name = (folder / (std::string(kDownloaderFileName) + ".XXXXXX")).native();
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return prepare_failed(errno);

  const auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  };
  if (!write_all(fd, image.data(), image.size())) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (::fchmod(fd, 0755) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  }
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  }
  return target;
}

std::expected<std::filesystem::path, DownloadError> resolve_download_dir() {
  if (auto home = user_home_dir()) return *home / "Downloads";
  return std::unexpected(DownloadError(error::DownloadDirUnavailable{}));
}

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with every missing parent; 0 or the error of the step that failed.
int make_dirs(const std::filesystem::path& path) {
  if (path.empty() || is_dir(path)) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int code = errno;
  if (code == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (const int parent = make_dirs(path.parent_path()); parent != 0) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    code = errno;
  }
  return is_dir(path) ? 0 : code;  // someone else may have made it meanwhile
}

}  // namespace

std::expected<void, DownloadError> create_download_dir(const std::filesystem::path& dir) {
  if (const int code = make_dirs(dir); code != 0) {
    return std::unexpected(
        DownloadError(error::CreateDownloadDir{dir, SystemError::from_errno(code)}));
  }
  return {};
}

std::optional<std::filesystem::path> newest_file_in_dir(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return std::nullopt;

  std::optional<std::filesystem::path> best;
  ModTime best_time{};
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / name;

    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return std::nullopt;

    const ModTime time = modification_time(own);
    if (!best || time > best_time) {
      best = std::move(path);
      best_time = time;
    }
  }
  return best;
}

}  // namespace download
