#include "platform/platform.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace download::platform {

char** environment() noexcept { return environ; }

int make_cloexec_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

short extra_spawn_flags() noexcept { return 0; }

int keep_in_child(posix_spawn_file_actions_t*, int) noexcept { return 0; }

long long modification_time_ns(const struct stat& status) noexcept {
  return static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

std::filesystem::path default_temp_dir() { return "/tmp"; }

std::filesystem::path download_dir_in(const std::filesystem::path& home) {
  return home / "Downloads";
}

// The desktops' own proxy and default-browser settings are not read yet: on Linux only the
// environment variables decide the proxy and only KADR_COOKIES_BROWSER names a browser.
std::optional<std::string> system_proxy_url(std::chrono::milliseconds) { return std::nullopt; }

std::optional<std::string> default_browser_cookie_source(std::chrono::milliseconds) {
  return std::nullopt;
}

double strtod_c_locale(const char* text, char** end) noexcept {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text, end, c_locale);
}

}  // namespace download::platform
