#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Readers of the free desktops' own settings: the XDG user folders, GNOME's proxy settings as
// `gsettings` prints them, KDE's kioslaverc and the default browser's desktop file. The readers
// are pure and run anywhere; the Linux platform layer feeds them.
namespace download::desktop {

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file (KEY="value" lines; "$HOME/" at the
// start of a value stands for `home`; a backslash takes the next character literally; comments,
// other keys and lines of another shape are skipped; the last assignment counts). Absent when the
// key is missing, its value is not UTF-8, not absolute, or names the home folder itself.
[[nodiscard]] std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view content, const std::filesystem::path& home);

// A string as `gsettings get` prints it in GVariant text form ('text' or "text", optionally
// after a type word such as "@s"), escapes undone. Absent for any other shape.
[[nodiscard]] std::optional<std::string> gvariant_string(std::string_view printed);

// A port as `gsettings get` prints it ("3128", "uint32 3128", "int32 3128"). Absent for any other
// shape and for 0 (not set) or values above 65535.
[[nodiscard]] std::optional<std::uint32_t> gvariant_port(std::string_view printed);

// What `gsettings get SCHEMA KEY` printed, absent when it could not be run or failed.
using GsettingsGet =
    std::function<std::optional<std::string>(std::string_view schema, std::string_view key)>;

// The proxy of GNOME's settings: only in mode 'manual', the first complete one of SOCKS
// ("socks5://host:port"), secure web and web ("http://host:port"); a host that is empty or a port
// that is 0 counts as not set. Absent in every other case ('none', 'auto', failures).
[[nodiscard]] std::optional<std::string> proxy_from_gnome(const GsettingsGet& get);

// The proxy of KDE's kioslaverc text: group [Proxy Settings] with ProxyType=1 (manual), then the
// first complete one of socksProxy ("socks5://host:port"), httpsProxy and httpProxy
// ("http://host:port"), each written as "scheme://host port" or "scheme://host:port".
[[nodiscard]] std::optional<std::string> proxy_from_kioslaverc(std::string_view content);

// The downloader's browser name for the desktop file `xdg-settings get default-web-browser`
// names; absent for any file not in the table (sandboxed builds keep their cookies elsewhere).
[[nodiscard]] std::optional<std::string> cookie_browser_for_desktop_file(
    std::string_view desktop_file);

}  // namespace download::desktop
