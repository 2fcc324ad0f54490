#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace download {

// The proxy variables in the order the proxy resolver tries them.
inline constexpr std::array<std::string_view, 7> kProxyVariables{
    "KADR_PROXY_URL", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
    "http_proxy"};

// The JavaScript runtime override ("none" switches the runtime off).
inline constexpr std::string_view kJsRuntimeVariable = "KADR_JS_RUNTIME";

// The browser cookies override ("none" switches cookies off).
inline constexpr std::string_view kCookiesBrowserVariable = "KADR_COOKIES_BROWSER";

// Where the Linux desktop keeps its settings (the user folders, KDE's proxy).
inline constexpr std::string_view kConfigHomeVariable = "XDG_CONFIG_HOME";
// Which Linux desktop runs (a colon-separated list).
inline constexpr std::string_view kCurrentDesktopVariable = "XDG_CURRENT_DESKTOP";
// The Linux user's own runtime folder, where the single instance's socket goes.
inline constexpr std::string_view kRuntimeDirVariable = "XDG_RUNTIME_DIR";
// Where the Linux user's cached files go: the unfinished downloads.
inline constexpr std::string_view kCacheHomeVariable = "XDG_CACHE_HOME";
inline constexpr std::array<std::string_view, 4> kDesktopVariables{
    kConfigHomeVariable, kCurrentDesktopVariable, kRuntimeDirVariable, kCacheHomeVariable};

// The programs the resolvers ask about the machine, found through the search path: the runtimes
// and the platforms' settings tools.
inline constexpr std::array<std::string_view, 6> kProbedPrograms{
    "deno", "node", "scutil", "defaults", "gsettings", "xdg-settings"};

// Every variable the resolvers read to decide the proxy, the JavaScript runtime and the browser
// cookies, the download folder and the folders of this user's own. Tests unset all of them for a clean environment, so a variable
// added to a resolver must be added here or a developer's own setting leaks into the tests. HOME,
// TMPDIR and PATH are read too, but a clean environment sets them instead.
inline constexpr auto kEnvironmentVariables = [] {
  std::array<std::string_view, kProxyVariables.size() + kDesktopVariables.size() + 2> all{};
  auto rest = std::ranges::copy(kProxyVariables, all.begin()).out;
  rest = std::ranges::copy(kDesktopVariables, rest).out;
  *rest = kJsRuntimeVariable;
  *(rest + 1) = kCookiesBrowserVariable;
  return all;
}();

}  // namespace download
