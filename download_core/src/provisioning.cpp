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

#include "download/descriptor.hpp"
#include "download/embedded_image.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {
namespace {

std::unexpected<DownloadError> prepare_failed(int code) {
  return std::unexpected(DownloadError(error::PrepareBinary{SystemError::from_errno(code)}));
}

}  // namespace

std::filesystem::path user_temp_dir() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  return platform::default_temp_dir();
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
  UniqueFd file(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!file.valid()) return prepare_failed(errno);

  const auto fail = [&](int code) {
    file.reset();
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  };
  if (const int code = write_all(file.get(), image.data(), image.size()); code != 0) {
    return fail(code);
  }
  if (::fchmod(file.get(), 0755) != 0) return fail(errno);
  if (const int code = file.close(); code != 0) return fail(code);
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(errno);
  return target;
}

std::expected<std::filesystem::path, DownloadError> resolve_download_dir() {
  if (auto home = user_home_dir()) return platform::download_dir_in(*home);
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
  long long best_time = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / name;

    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return std::nullopt;

    const long long time = platform::modification_time_ns(own);
    if (!best || time > best_time) {
      best = std::move(path);
      best_time = time;
    }
  }
  return best;
}

}  // namespace download
