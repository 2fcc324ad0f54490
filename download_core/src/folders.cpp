// The folders a download works with: temporary, home, download folder and the newest file in it.
#include "download/provisioning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

std::expected<UniqueFd, SystemError> ensure_private_folder(const std::filesystem::path& folder) {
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
  UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) {
    return std::unexpected(folder_error(folder, SystemError::from_errno(errno).text()));
  }
  // What was opened must be what was checked.
  struct stat opened {};
  if (::fstat(held.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino) {
    return std::unexpected(folder_error(folder, "was replaced while it was checked"));
  }
  return held;
}

std::optional<std::string> unsafe_folder_on_path(const std::filesystem::path& real_path) {
  const uid_t me = ::getuid();
  std::filesystem::path at;
  for (const std::filesystem::path& part : real_path) {
    at /= part;
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) {
      return fmt::format("{}: {}", path_display(at), SystemError::from_errno(errno).text());
    }
    if (status.st_uid != me && status.st_uid != 0) {
      return fmt::format("{}: belongs to another user", path_display(at));
    }
    // In a folder with the sticky bit only an entry's owner may rename or remove it.
    if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) == 0) {
      if ((status.st_mode & 002) != 0) {
        return fmt::format("{}: can be written by other users", path_display(at));
      }
      if ((status.st_mode & 020) != 0) {
        return fmt::format("{}: can be written by its group", path_display(at));
      }
    }
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

// How old, in seconds, a fallback folder must be before its lock is trusted to tell a dead
// process's folder: its maker takes the lock just after it made the folder.
constexpr std::time_t kFallbackFolderAge = 60;

// The private folder's name in a temporary folder: "kadron-<uid>".
std::string private_folder_name() { return fmt::format("kadron-{}", ::getuid()); }

// `path` with every link and relative part resolved.
std::expected<fs::path, SystemError> real_path_of(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(SystemError::from_errno(errno));
  return fs::path(real.get());
}

// The temporary folder to make the private folder in: `wanted` by its real path when nobody else
// can change anything on the way to it, else the platform's per-user base, with what is wrong
// with `wanted`.
struct Base {
  fs::path path;
  std::optional<std::string> refused;
};

// Whether `folder` is a folder of this user's that nobody else may enter or change.
bool is_own_closed_folder(const fs::path& folder) {
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

// The user's runtime folder by its real path, when it is safe to keep private files in.
std::optional<fs::path> safe_runtime_dir() {
  const auto runtime = platform::user_runtime_dir();
  if (!runtime) return std::nullopt;
  auto real = real_path_of(*runtime);
  if (!real || !is_own_closed_folder(*real) || unsafe_folder_on_path(*real)) return std::nullopt;
  return *real;
}

// The platform's per-user base when only this user can enter it: the runtime folder on Linux, the
// per-user temporary folder on macOS. Nobody else can hold a name there.
std::optional<fs::path> closed_per_user_base() {
  if (auto runtime = safe_runtime_dir()) return runtime;
  auto real = real_path_of(platform::default_temp_dir());
  if (!real || !is_own_closed_folder(*real) || unsafe_folder_on_path(*real)) return std::nullopt;
  return *real;
}

std::expected<Base, SystemError> choose_base(const fs::path& wanted) {
  auto real = real_path_of(wanted);
  if (!real) return std::unexpected(std::move(real.error()));
  auto unsafe = unsafe_folder_on_path(*real);
  if (!unsafe) return Base{std::move(*real), std::nullopt};
  fs::path fallback = safe_runtime_dir().value_or(platform::default_temp_dir());
  auto fallback_real = real_path_of(fallback);
  if (!fallback_real) return std::unexpected(std::move(fallback_real.error()));
  if (auto also = unsafe_folder_on_path(*fallback_real)) {
    return std::unexpected(SystemError::with_message(fmt::format("{}; {}", *unsafe, *also)));
  }
  return Base{std::move(*fallback_real), std::move(unsafe)};
}

// A private folder made for this process alone because the usual name is held by someone else.
// It is locked while the process lives, and removed with everything in it when the process ends.
struct FallbackFolder {
  fs::path path;
  std::shared_ptr<const UniqueFd> handle;

  FallbackFolder() = default;
  FallbackFolder(const FallbackFolder&) = delete;
  FallbackFolder& operator=(const FallbackFolder&) = delete;
  ~FallbackFolder() {
    if (!handle || path.empty()) return;
    const UniqueFd parent(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.valid()) return;
    // Only while the name still stands for the folder this process made.
    struct stat named {};
    struct stat held {};
    const std::string name = path.filename().native();
    if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(handle->get(), &held) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      remove_tree_at(parent.get(), name.c_str());
    }
  }

  // Whether the name still stands for the folder this process made, still private.
  [[nodiscard]] bool intact() const {
    struct stat named {};
    struct stat held {};
    return handle && ::lstat(path.c_str(), &named) == 0 && ::fstat(handle->get(), &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
           is_own_closed_folder(path);
  }
};

// Whether `name` is a fallback folder's: "<usual>." and mkdtemp's six characters.
bool is_fallback_name(std::string_view name, std::string_view usual) {
  return name.size() == usual.size() + 7 && name.starts_with(usual) && name[usual.size()] == '.';
}

// Removes the fallback folders of "kadron-<uid>" in `base` whose processes ended without removing
// them: real folders of this user's only, old enough, and locked by nobody.
void remove_dead_fallback_folders(const fs::path& base, std::string_view usual) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base.c_str()), ::closedir);
  if (!listing) return;
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_fallback_name(entry->d_name, usual)) continue;
    UniqueFd folder(::openat(::dirfd(listing.get()), entry->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::getuid() ||
        std::time(nullptr) - status.st_mtime < kFallbackFolderAge ||
        ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    dead.emplace_back(entry->d_name);
  }
  for (const std::string& name : dead) remove_tree_at(::dirfd(listing.get()), name.c_str());
}

std::expected<std::shared_ptr<FallbackFolder>, SystemError> make_fallback_folder(
    const fs::path& usual) {
  std::string name = usual.native() + ".XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(SystemError::from_errno(errno));
  auto folder = std::make_shared<FallbackFolder>();
  folder->path = std::move(name);
  UniqueFd held(::open(folder->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) return std::unexpected(SystemError::from_errno(errno));
  // Shared, so that nothing of this process waits on it; a sweeper's exclusive try fails.
  (void)::flock(held.get(), LOCK_SH);
  folder->handle = std::make_shared<const UniqueFd>(std::move(held));
  return folder;
}

}  // namespace

std::expected<PrivateTempDir, SystemError> private_temp_dir() {
  fs::path wanted = platform::default_temp_dir();
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    wanted = tmpdir;
  }
  auto base = choose_base(wanted);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string usual_name = private_folder_name();
  const fs::path usual = base->path / usual_name;

  static std::mutex mutex;
  // Fallback folders of this process by the usual folder they stand in for, removed at its end.
  static std::map<fs::path, std::shared_ptr<FallbackFolder>> fallbacks;
  static std::set<fs::path> swept;
  const std::lock_guard lock(mutex);
  if (swept.insert(base->path).second) remove_dead_fallback_folders(base->path, usual_name);

  auto ready = ensure_private_folder(usual);
  if (ready) {
    return PrivateTempDir{usual, std::make_shared<const UniqueFd>(std::move(*ready)),
                          std::move(base->refused)};
  }

  // Someone else holds the name (another user who made it first, a file, a link). The user's
  // closed per-user base comes first: every process of the user meets there, so that the per-link
  // lock still keeps two downloads of one link apart.
  if (const auto own_base = closed_per_user_base(); own_base && *own_base != base->path) {
    const fs::path own = *own_base / usual_name;
    if (auto held = ensure_private_folder(own)) {
      return PrivateTempDir{own, std::make_shared<const UniqueFd>(std::move(*held)),
                            ready.error().text()};
    }
  }
  // Failing that, this process works in a fresh folder that nobody can have prepared, and keeps
  // using it.
  std::shared_ptr<FallbackFolder>& fallback = fallbacks[usual];
  if (!fallback || !fallback->intact()) {
    auto made = make_fallback_folder(usual);
    if (!made) {
      // The temporary folder itself is unusable (absent, not writable): that is what to say.
      fallbacks.erase(usual);
      return std::unexpected(std::move(made.error()));
    }
    fallback = std::move(*made);
  }
  return PrivateTempDir{fallback->path, fallback->handle, ready.error().text(), true};
}

std::expected<PrivateTempDir, SystemError> user_socket_dir(std::string_view socket_name) {
  // What a local socket's name holds (sockaddr_un's sun_path) is 104 bytes on macOS and 108 on
  // Linux, the final zero byte included: the smaller for both.
  constexpr std::size_t kSocketPathLimit = 104;
  const auto fits = [socket_name](const fs::path& folder) {
    return folder.native().size() + 1 + socket_name.size() < kSocketPathLimit;
  };
  if (const auto runtime = safe_runtime_dir()) {
    const fs::path folder = *runtime / "kadron";
    if (fits(folder)) {
      if (auto held = ensure_private_folder(folder)) {
        return PrivateTempDir{folder, std::make_shared<const UniqueFd>(std::move(*held)),
                              std::nullopt};
      }
    }
  }
  auto folder = private_temp_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (folder->this_process_only) {
    // No other start would look there.
    return std::unexpected(SystemError::with_message(
        fmt::format("the usual temporary folder cannot be used: {}", *folder->usual_refused)));
  }
  if (fits(folder->path)) return folder;
  // A long temporary folder: the private folder in the platform's own base instead.
  auto base = real_path_of(platform::default_temp_dir());
  if (!base) return std::unexpected(std::move(base.error()));
  if (auto unsafe = unsafe_folder_on_path(*base)) {
    return std::unexpected(SystemError::with_message(*unsafe));
  }
  const fs::path short_folder = *base / private_folder_name();
  if (!fits(short_folder)) {
    return std::unexpected(SystemError::with_message(
        fmt::format("{}: too long a path for a local socket", path_display(short_folder))));
  }
  auto held = ensure_private_folder(short_folder);
  if (!held) return std::unexpected(std::move(held.error()));
  return PrivateTempDir{short_folder, std::make_shared<const UniqueFd>(std::move(*held)),
                        std::nullopt};
}

std::expected<PrivateTempDir, SystemError> partial_downloads_dir() {
  if (const auto home = user_home_dir()) {
    const fs::path cache = platform::cache_dir_in(*home);
    // The cache folder itself is made as the user's own when it is not there yet.
    if (::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) {
      if (auto real = real_path_of(cache); real && !unsafe_folder_on_path(*real)) {
        const fs::path folder = *real / "kadron";
        if (auto held = ensure_private_folder(folder)) {
          return PrivateTempDir{folder, std::make_shared<const UniqueFd>(std::move(*held)),
                                std::nullopt};
        }
      }
    }
  }
  return private_temp_dir();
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
