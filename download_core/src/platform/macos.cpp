#include "platform/platform.hpp"

#include <crt_externs.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <xlocale.h>

#include <cerrno>
#include <cstdlib>

#include "download/cookie_browser.hpp"
#include "download/js_runtime.hpp"
#include "download/proxy.hpp"
#include "download/text.hpp"

namespace download::platform {

char** environment() noexcept {
  // Code outside the main executable has no direct access to `environ` on macOS.
  return *_NSGetEnviron();
}

int make_cloexec_pipe(int fds[2]) noexcept {
  // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT keeps these out of our own children even in the
  // moment before the flags are set.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return error;
    }
  }
  return 0;
}

short extra_spawn_flags() noexcept { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

int keep_in_child(posix_spawn_file_actions_t* actions, int fd) noexcept {
  // With POSIX_SPAWN_CLOEXEC_DEFAULT only descriptors named here survive.
  return ::posix_spawn_file_actions_addinherit_np(actions, fd);
}

int close_in_child_from(posix_spawn_file_actions_t*, int) noexcept {
  // POSIX_SPAWN_CLOEXEC_DEFAULT closes everything not inherited explicitly.
  return 0;
}

void close_own_descriptors_from(int lowest, int limit) noexcept {
  // No closefrom or close_range here: one close for every descriptor there can be.
  for (int fd = lowest; fd < limit; ++fd) ::close(fd);
}

long long modification_time_ns(const struct stat& status) noexcept {
  return static_cast<long long>(status.st_mtimespec.tv_sec) * 1'000'000'000LL +
         status.st_mtimespec.tv_nsec;
}

clockid_t file_clock() noexcept { return CLOCK_REALTIME; }

std::vector<std::filesystem::path> program_folders_after_path() {
  return mac_program_folders_for(env_value("PATH"));
}

std::filesystem::path default_temp_dir() {
  // The per-user temporary folder under /var/folders.
  if (const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0); size > 0) {
    std::string buffer(size, '\0');
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), size) > 0) {
      buffer.resize(size - 1);
      if (!buffer.empty()) return std::filesystem::path(buffer);
    }
  }
  return std::filesystem::path("/tmp");
}

// The per-user temporary folder plays that part on macOS.
std::optional<std::filesystem::path> user_runtime_dir() { return std::nullopt; }

std::filesystem::path cache_dir_in(const std::filesystem::path& home) {
  return home / "Library/Caches";
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  return errno;
}

std::filesystem::path download_dir_in(const std::filesystem::path& home) {
  return home / "Downloads";
}

std::optional<std::string> system_proxy_url(std::chrono::milliseconds limit) {
  return system_proxy_from_scutil(limit);
}

std::optional<std::string> default_browser_cookie_source(std::chrono::milliseconds limit) {
  return cookie_browser_from_defaults(limit);
}

double strtod_c_locale(const char* text, char** end) noexcept {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(text, end, c_locale);
}

}  // namespace download::platform
