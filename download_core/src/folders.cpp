// The folders a download works with: temporary, home, download folder and the newest file in it.
#include "download/provisioning.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {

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

namespace {

SystemError folder_error(const std::filesystem::path& folder, std::string_view problem) {
  return SystemError::with_message(fmt::format("{}: {}", path_display(folder), problem));
}

}  // namespace

std::expected<void, SystemError> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(folder_error(folder, SystemError::from_errno(errno).text()));
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    return std::unexpected(folder_error(folder, SystemError::from_errno(errno).text()));
  }
  if (S_ISLNK(status.st_mode)) return std::unexpected(folder_error(folder, "is a symbolic link"));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(folder_error(folder, "is not a folder"));
  if (status.st_uid != ::getuid()) {
    return std::unexpected(folder_error(folder, "belongs to another user"));
  }
  if ((status.st_mode & 070) != 0) return std::unexpected(folder_error(folder, "is open to its group"));
  if ((status.st_mode & 007) != 0) {
    return std::unexpected(folder_error(folder, "is open to other users"));
  }
  return {};
}

namespace {

// Whether `folder`, made earlier by mkdtemp, is still a folder of ours that nobody else may enter.
bool still_private(const std::filesystem::path& folder) {
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

}  // namespace

std::expected<PrivateTempDir, SystemError> private_temp_dir() {
  std::filesystem::path base = platform::default_temp_dir();
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    base = tmpdir;
  }
  const std::filesystem::path usual = base / fmt::format("kadron-{}", ::getuid());
  auto ready = ensure_private_folder(usual);
  if (ready) return PrivateTempDir{usual, std::nullopt};

  // Someone else holds the name (another user who made it first, a file, a link): this process
  // works in a fresh folder that nobody can have prepared, and keeps using it.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::filesystem::path> replacements;
  const std::lock_guard lock(mutex);
  std::filesystem::path& replacement = replacements[usual];
  if (replacement.empty() || !still_private(replacement)) {
    std::string name = usual.native() + ".XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
      // The temporary folder itself is unusable (absent, not writable): that is what to say.
      const int code = errno;
      replacements.erase(usual);
      return std::unexpected(SystemError::from_errno(code));
    }
    replacement = std::move(name);
  }
  return PrivateTempDir{replacement, ready.error().text()};
}

std::expected<std::filesystem::path, SystemError> user_temp_dir() {
  auto folder = private_temp_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return std::move(folder->path);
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

namespace {

// The most recently modified regular file directly inside `dir` (links followed for the type, the
// link's own time for the age) among those `wanted` takes, by name and time in nanoseconds.
template <typename Wanted>
std::optional<std::filesystem::path> newest_file_where(const std::filesystem::path& dir,
                                                       Wanted wanted) {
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
    if (!wanted(name, time)) continue;
    if (!best || time > best_time) {
      best = std::move(path);
      best_time = time;
    }
  }
  return best;
}

// What the downloader leaves while it works, never a finished file.
bool is_unfinished(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".ytdl") || name.find(".part-Frag") != name.npos;
}

// Whether `printed` is `dir` in one of the forms the downloader may print it in.
bool is_printed_form_of(const std::filesystem::path& printed, const std::filesystem::path& dir) {
  // The trailing "x" makes "dir" and "dir/" compare the same.
  const auto normal = [](const std::filesystem::path& p) {
    return (p / "x").lexically_normal().parent_path().native();
  };
  const std::string wanted = normal(printed);
  for (const std::string& form : printed_forms(dir)) {
    if (wanted == normal(form)) return true;
  }
  return false;
}

}  // namespace

long long file_clock_now_ns() noexcept {
  struct timespec now {};
  ::clock_gettime(platform::file_clock(), &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::optional<std::filesystem::path> newest_file_in_dir(const std::filesystem::path& dir) {
  return newest_file_where(dir, [](std::string_view, long long) { return true; });
}

std::optional<std::filesystem::path> file_saved_by_download(const std::filesystem::path& dir,
                                                            const std::optional<std::string>& named,
                                                            long long started_ns) {
  if (named && !named->empty()) {
    std::error_code ignored;
    std::filesystem::path file = *named;
    if (file.is_relative()) file = std::filesystem::current_path(ignored) / file;
    // Found by its name in the real folder, whatever the line did to the folder's bytes.
    if (!is_printed_form_of(file.parent_path(), dir) || !file.has_filename() ||
        is_unfinished(file.filename().native())) {
      return std::nullopt;
    }
    const std::filesystem::path saved = dir / file.filename();
    struct stat status {};
    if (::stat(saved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return saved;
  }
  return newest_file_where(dir, [started_ns](std::string_view name, long long time) {
    return time >= started_ns && !is_unfinished(name);
  });
}

}  // namespace download
