#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "download/cookie_browser.hpp"
#include "download/download_folder.hpp"
#include "download/environment_variables.hpp"
#include "download/process.hpp"
#include "download/provisioning.hpp"
#include "download/proxy.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download::platform {
namespace {

// Settings files are small; anything larger is not one of them.
constexpr std::streamsize kSettingsFileLimit = 1 << 20;

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path config_dir(const std::filesystem::path& home) {
  if (const auto value = env_value(kConfigHomeVariable.data()); value && value->starts_with('/')) {
    return *value;
  }
  return home / ".config";
}

std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() >= static_cast<std::size_t>(kSettingsFileLimit)) break;
  }
  if (in.bad()) return std::nullopt;
  return content;
}

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names KDE.
bool running_kde() {
  const auto desktops = env_value(kCurrentDesktopVariable.data());
  if (!desktops) return false;
  std::string_view rest = *desktops;
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (text::lower_ascii(rest.substr(0, colon)) == "kde") return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

char** environment() noexcept { return environ; }

int make_cloexec_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

short extra_spawn_flags() noexcept { return 0; }

int keep_in_child(posix_spawn_file_actions_t*, int) noexcept { return 0; }

int close_in_child_from(posix_spawn_file_actions_t* actions, int lowest) noexcept {
  // glibc 2.34 and newer.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

void close_own_descriptors_from(int lowest, int limit) noexcept {
  // One call since Linux 5.9; the loop for older kernels.
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  for (int fd = lowest; fd < limit; ++fd) ::close(fd);
}

long long modification_time_ns(const struct stat& status) noexcept {
  return static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

// Linux stamps files from the coarse clock, which can be a tick behind the precise one: a file
// written right after a precise "now" could look older than it.
clockid_t file_clock() noexcept { return CLOCK_REALTIME_COARSE; }

// A desktop session passes the user's PATH on to what it starts.
std::vector<std::filesystem::path> program_folders_after_path() { return {}; }

std::filesystem::path default_temp_dir() { return "/tmp"; }

std::optional<std::filesystem::path> user_runtime_dir() {
  const auto value = env_value(kRuntimeDirVariable.data());
  if (!value || !value->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path cache_dir_in(const std::filesystem::path& home) {
  const auto value = env_value(kCacheHomeVariable.data());
  if (value && value->starts_with('/')) return std::filesystem::path(*value);
  return home / ".cache";
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::filesystem::path download_dir_in(const std::filesystem::path& home) {
  if (const auto content = read_settings_file(config_dir(home) / "user-dirs.dirs")) {
    if (auto folder = download_dir_from_user_dirs(*content, home)) return *folder;
  }
  return home / "Downloads";
}

std::optional<std::string> system_proxy_url(std::chrono::milliseconds limit) {
  if (running_kde()) {
    const auto home = user_home_dir();
    if (!home) return std::nullopt;
    const auto content = read_settings_file(config_dir(*home) / "kioslaverc");
    return content ? proxy_from_kioslaverc(*content) : std::nullopt;
  }
  // One time limit for all the questions together, so a slow settings daemon costs it once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return proxy_from_gnome(
      [deadline](std::string_view schema, std::string_view key) -> std::optional<std::string> {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        const auto run =
            run_captured("gsettings", {"get", std::string(schema), std::string(key)}, left);
        if (!succeeded(run)) return std::nullopt;
        return run->stdout_text;
      });
}

std::optional<std::string> default_browser_cookie_source(std::chrono::milliseconds limit) {
  const auto run = run_captured("xdg-settings", {"get", "default-web-browser"}, limit);
  if (!succeeded(run) || !text::is_valid_utf8(run->stdout_text)) return std::nullopt;
  return cookie_browser_for_desktop_file(run->stdout_text);
}

double strtod_c_locale(const char* text, char** end) noexcept {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text, end, c_locale);
}

}  // namespace download::platform
