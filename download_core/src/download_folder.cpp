#include "download/download_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "download/descriptor.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"
#include "text/lines.hpp"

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

// "name (n).ext" for the n-th other name of "name.ext"; a name without a dot gets the number at
// its end.
std::string numbered_name(const std::string& name, int number) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return fmt::format("{} ({}){}", stem, number, extension);
}

// Whether the files open as `a` and `b` hold the same bytes.
bool same_contents(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0 || first.st_size != second.st_size) {
    return false;
  }
  std::vector<char> left(1 << 16);
  std::vector<char> right(1 << 16);
  for (off_t at = 0; at < first.st_size;) {
    const ssize_t got = ::pread(a, left.data(), left.size(), at);
    if (got <= 0 || ::pread(b, right.data(), static_cast<std::size_t>(got), at) != got ||
        std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) {
      return false;
    }
    at += got;
  }
  return true;
}

// A copy of the file open as `from` made as the new file `name` in the folder open as `to_dir`:
// 0, EEXIST when anything stands at the name (nothing followed), or the error, after which
// nothing of the copy is left.
int copy_as_new(int from, int to_dir, const std::string& name) {
  UniqueFd to(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
  if (!to.valid()) return errno;
  std::vector<char> buffer(1 << 20);
  int error = 0;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    if ((error = write_all(to.get(), buffer.data(), static_cast<std::size_t>(got))) != 0) break;
    at += got;
  }
  if (error == 0) error = ::fsync(to.get()) == 0 ? 0 : errno;
  if (const int closed = to.close(); error == 0) error = closed;
  if (error != 0) ::unlinkat(to_dir, name.c_str(), 0);
  return error;
}

}  // namespace

std::expected<std::filesystem::path, SystemError> move_into_folder(int from_dir,
                                                                   const std::string& name,
                                                                   const std::filesystem::path& folder) {
  // The folder is named by the caller's message; the error keeps its number to be explained by.
  const auto failed = [](int error) { return std::unexpected(SystemError::from_errno(error)); };
  const UniqueFd to(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to.valid()) return failed(errno);
  const UniqueFd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return failed(errno);
  constexpr int kOtherNames = 99;
  for (int number = 0; number <= kOtherNames; ++number) {
    const std::string target = number == 0 ? name : numbered_name(name, number);
    int error = platform::rename_no_replace(from_dir, name.c_str(), to.get(), target.c_str());
    if (error == EXDEV || error == ENOSYS || error == EINVAL) {
      // Another file system (or one that cannot refuse to replace): a copy made as a new file.
      error = copy_as_new(from.get(), to.get(), target);
      if (error == 0) ::unlinkat(from_dir, name.c_str(), 0);
    }
    if (error == 0) return folder / target;
    if (error != EEXIST) return failed(error);
    if (number == 0) {
      // The same video saved there before: that file is the download's, and no copy is made.
      const UniqueFd there(::openat(to.get(), target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat status {};
      if (there.valid() && ::fstat(there.get(), &status) == 0 && S_ISREG(status.st_mode) &&
          same_contents(from.get(), there.get())) {
        ::unlinkat(from_dir, name.c_str(), 0);
        return folder / target;
      }
    }
  }
  return failed(EEXIST);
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

namespace {

// A path without trailing separators, for telling whether two spellings name one folder.
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The value of one `KEY="value"` line, escapes undone; absent for a line of another shape.
std::optional<std::string> quoted_assignment(std::string_view line, std::string_view key) {
  line = text::trim_white_space(line);
  if (!line.starts_with(key)) return std::nullopt;
  line = text::trim_white_space(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = text::trim_white_space(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else {
      value.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view content,
                                                                 const std::filesystem::path& home) {
  std::optional<std::string> value;
  text::for_each_line(content, [&](std::string_view line) {
    if (text::trim_white_space(line).starts_with('#')) return;
    if (auto assigned = quoted_assignment(line, "XDG_DOWNLOAD_DIR")) value = std::move(assigned);
  });
  // A NUL would cut the path short where it becomes a C string.
  if (!value || !text::is_valid_utf8(*value) || value->find('\0') != std::string::npos) {
    return std::nullopt;
  }

  std::filesystem::path folder;
  if (value->starts_with("$HOME/")) {
    // The rest is relative to home even when more slashes follow ("$HOME//x" is home's x).
    folder = home / value->substr(std::min(value->find_first_not_of('/', 6), value->size()));
  } else if (value->starts_with('/')) {
    folder = *value;
  } else {
    return std::nullopt;  // relative values are not allowed in this file
  }
  if (!folder.is_absolute() || comparable(folder) == comparable(home)) return std::nullopt;
  return folder;
}

}  // namespace download
