#include "download/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "download/download_folder.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {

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

// The platform's per-user base when only this user can enter it: the runtime folder on Linux, the
// per-user temporary folder on macOS. Nobody else can hold a name there.
std::optional<fs::path> closed_per_user_base() {
  if (auto runtime = private_runtime_dir()) return runtime;
  auto real = real_path_of(platform::default_temp_dir());
  if (!real || !is_own_closed_folder(*real) || unsafe_folder_on_path(*real)) return std::nullopt;
  return *real;
}

std::expected<Base, SystemError> choose_base(const fs::path& wanted) {
  auto real = real_path_of(wanted);
  if (!real) return std::unexpected(std::move(real.error()));
  auto unsafe = unsafe_folder_on_path(*real);
  if (!unsafe) return Base{std::move(*real), std::nullopt};
  fs::path fallback = private_runtime_dir().value_or(platform::default_temp_dir());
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

// How old an entry its maker locks must be before nobody holding it means its maker is gone: the
// maker takes the lock just after it made the entry.
constexpr std::time_t kLockedLeftoverAge = 60;

// Whether `name` is "<stem>." and mkstemp's or mkdtemp's six characters.
bool is_temporary_name(std::string_view name, std::string_view stem) {
  return name.size() == stem.size() + 7 && name.starts_with(stem) && name[stem.size()] == '.';
}

std::optional<long long> read_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The process id in "run-<pid>-<n>", absent for any other name.
std::optional<pid_t> run_folder_owner(std::string_view name) {
  if (!name.starts_with(kRunFolderPrefix)) return std::nullopt;
  name.remove_prefix(kRunFolderPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = read_number(name.substr(0, dash));
  if (!pid || !read_number(name.substr(dash + 1)) || *pid <= 0 || *pid > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// One kind of entry that a process leaves behind when it ends without tidying up.
struct LeftoverKind {
  std::function<bool(std::string_view name)> named;
  bool folder;  // a folder, else a regular file
  // Whether the maker of the entry by `name`, open as `fd`, is gone. It may keep a lock through
  // `fd` (or one of its own in `held`) until the entry is removed.
  std::function<bool(std::string_view name, int fd, const struct stat& status,
                     std::vector<UniqueFd>& held)>
      gone;
};

// Gone when nobody holds the entry's lock and it is old enough: its maker locks it just after
// making it, and holds the lock while it lives.
bool unlocked(std::string_view, int fd, const struct stat& status, std::vector<UniqueFd>&) {
  return std::time(nullptr) - status.st_mtime >= kLockedLeftoverAge &&
         ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Gone when the process whose id the name carries no longer exists.
bool owner_ended(std::string_view name, int, const struct stat&, std::vector<UniqueFd>&) {
  const auto owner = run_folder_owner(name);
  return owner && !process_exists(*owner);
}

// Removes from the folder open as `folder_fd` every entry of one of `kinds` whose maker is gone:
// entries of this user's of the kind's type, opened without following a link. A file is removed
// while its lock is held, so that a process that opened it just before finds it gone from the
// name and makes a new one.
void remove_leftovers(int folder_fd, const std::vector<LeftoverKind>& kinds) {
  const FolderListing listing = list_folder_at(folder_fd);
  if (!listing) return;
  struct Found {
    std::string name;
    bool folder;
  };
  std::vector<Found> gone;
  std::vector<UniqueFd> held;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [name](const LeftoverKind& k) { return k.named(name); });
    if (kind == kinds.end()) continue;
    UniqueFd opened(::openat(::dirfd(listing.get()), entry->d_name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                 (kind->folder ? O_DIRECTORY : 0)));
    struct stat status {};
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0 || status.st_uid != ::getuid() ||
        (kind->folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) ||
        !kind->gone(name, opened.get(), status, held)) {
      continue;
    }
    gone.push_back({std::string(name), kind->folder});
    held.push_back(std::move(opened));
  }
  for (const Found& found : gone) {
    if (found.folder) {
      remove_tree_at(::dirfd(listing.get()), found.name.c_str());
    } else {
      ::unlinkat(::dirfd(listing.get()), found.name.c_str(), 0);
    }
  }
}

bool named_unfinished_image(std::string_view name) {
  return is_temporary_name(name, kDownloaderFileName);
}
bool named_fetch_lock(std::string_view name) {
  return name.size() > kFetchLockPrefix.size() + kFetchLockSuffix.size() &&
         name.starts_with(kFetchLockPrefix) && name.ends_with(kFetchLockSuffix);
}
bool named_run_folder(std::string_view name) { return run_folder_owner(name).has_value(); }

// Removes the fallback folders of "kadron-<uid>" in `base` whose processes ended without removing
// them: real folders of this user's only, old enough, and locked by nobody.
void sweep_fallback_folders(const fs::path& base, const std::string& usual) {
  const UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  remove_leftovers(
      folder.get(),
      {{[&usual](std::string_view name) { return is_temporary_name(name, usual); }, true, unlocked}});
}

// The newest modification time of the folder open as `fd` and of the entries directly in it.
std::time_t last_written(int fd, const struct stat& folder) {
  std::time_t newest = folder.st_mtime;
  const FolderListing listing = list_folder_at(fd);
  if (!listing) return newest;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    struct stat status {};
    if (name != "." && name != ".." &&
        ::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      newest = std::max(newest, status.st_mtime);
    }
  }
  return newest;
}

}  // namespace

std::optional<fs::path> private_runtime_dir() {
  const auto runtime = platform::user_runtime_dir();
  if (!runtime) return std::nullopt;
  auto real = real_path_of(*runtime);
  if (!real || !is_own_closed_folder(*real) || unsafe_folder_on_path(*real)) return std::nullopt;
  return *real;
}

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
  if (swept.insert(base->path).second) sweep_fallback_folders(base->path, usual_name);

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

std::expected<std::filesystem::path, SystemError> user_temp_dir() {
  auto folder = private_temp_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return std::move(folder->path);
}


std::expected<PrivateTempDir, SystemError> private_folder_in_system_temp() {
  auto base = real_path_of(platform::default_temp_dir());
  if (!base) return std::unexpected(std::move(base.error()));
  if (auto unsafe = unsafe_folder_on_path(*base)) {
    return std::unexpected(SystemError::with_message(*unsafe));
  }
  const fs::path folder = *base / private_folder_name();
  auto held = ensure_private_folder(folder);
  if (!held) return std::unexpected(std::move(held.error()));
  return PrivateTempDir{folder, std::make_shared<const UniqueFd>(std::move(*held)), std::nullopt};
}

void sweep_private_folder(const PrivateTempDir& folder) {
  remove_leftovers(folder.fd(),
                   {{named_unfinished_image, false, unlocked},
                    {named_fetch_lock, false, unlocked},
                    {named_run_folder, true, owner_ended}});
}

void sweep_partial_folders(const PrivateTempDir& partials, const PrivateTempDir& locks,
                           std::chrono::seconds unused_for) {
  const auto named = [](std::string_view name) {
    return name.size() > kPartialFolderPrefix.size() && name.starts_with(kPartialFolderPrefix);
  };
  // Unused long enough, and its link's lock, when there is one, taken here and held until the
  // folder is gone: a download of the link that starts meanwhile waits for nothing it would lose.
  const auto gone = [&](std::string_view name, int fd, const struct stat& status,
                        std::vector<UniqueFd>& held) {
    if (std::time(nullptr) - last_written(fd, status) < unused_for.count()) return false;
    const std::string lock = fmt::format("{}{}{}", kFetchLockPrefix,
                                         name.substr(kPartialFolderPrefix.size()), kFetchLockSuffix);
    UniqueFd lock_fd(::openat(locks.fd(), lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock_fd.valid()) return errno == ENOENT;
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    held.push_back(std::move(lock_fd));
    return true;
  };
  remove_leftovers(partials.fd(), {{named, true, gone}});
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

}  // namespace download
