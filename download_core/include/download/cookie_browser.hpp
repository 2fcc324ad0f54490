#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "download/environment_variables.hpp"

namespace download {

// The browser whose cookies the downloader reads, absent for none: KADR_COOKIES_BROWSER when set,
// valid UTF-8 and not blank (trimmed, otherwise as written; "none" in any case switches it off),
// else, only when a JavaScript runtime was found, the system's default web browser (macOS: as
// recorded in the LaunchServices settings, read with `defaults export`). Never fails.
[[nodiscard]] std::optional<std::string> resolve_cookie_browser(bool has_js_runtime);
// The same with the time `defaults` may take; past it the probe counts as failed.
[[nodiscard]] std::optional<std::string> resolve_cookie_browser(bool has_js_runtime,
                                                  std::chrono::milliseconds probe_limit);

// The same decision for a variable value read by the caller (`override_value`: the value of
// KADR_COOKIES_BROWSER, absent when unset).
[[nodiscard]] std::optional<std::string> cookie_browser_for(const std::optional<std::string>& override_value,
                                              bool has_js_runtime,
                                              std::chrono::milliseconds probe_limit);

// The macOS default web browser: runs `defaults export` of the LaunchServices settings within
// `probe_limit` and reads them; absent when that fails or names no browser the downloader knows.
[[nodiscard]] std::optional<std::string> cookie_browser_from_defaults(std::chrono::milliseconds probe_limit);

// The downloader's name of the browser with this application identifier (ASCII case ignored), for
// the eight browsers it knows; absent for any other identifier.
[[nodiscard]] std::optional<std::string> map_bundle_id_to_cookie_browser(std::string_view bundle_id);

// The default web browser's downloader name from the exported LaunchServices settings (an XML
// property list): the first "LSHandlers" entry for the scheme "http" or "https" that names a
// handler for all roles decides.
[[nodiscard]] std::optional<std::string> cookie_browser_from_launch_services(std::string_view plist_xml);

// The Linux desktop's default browser, read by the Linux platform layer in place of `defaults`.
// The downloader's browser name for the desktop file `xdg-settings get default-web-browser`
// names; absent for any file not in the table (sandboxed builds keep their cookies elsewhere).
[[nodiscard]] std::optional<std::string> cookie_browser_for_desktop_file(
    std::string_view desktop_file);


}  // namespace download
