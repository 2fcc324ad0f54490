#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <string_view>

namespace download {

// The proxy the downloader goes through, absent for none. Sources in order: KADR_PROXY_URL,
// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy (the first one that is set,
// valid UTF-8 and not blank, trimmed and otherwise exactly as written), then the system's own proxy
// settings (macOS: `scutil --proxy`). Never fails: every problem means no proxy.
[[nodiscard]] std::optional<std::string> resolve_proxy_url();
// The same with the time `scutil` may take; past it the probe counts as failed.
[[nodiscard]] std::optional<std::string> resolve_proxy_url(std::chrono::milliseconds probe_limit);

// The macOS system proxy: runs `scutil --proxy` within `probe_limit` and reads its output; absent
// when it cannot be run, fails, or prints nothing usable.
[[nodiscard]] std::optional<std::string> system_proxy_from_scutil(std::chrono::milliseconds probe_limit);

// The proxy URL ("socks5://host:port" or "http://host:port") from the output of `scutil --proxy`:
// SOCKS first, then the secure web proxy, then the web proxy. Absent when the output is not UTF-8,
// has a line of unexpected shape, or the first enabled entry lacks its host or port or has a port
// other than 1–65535 (an empty port is kept: "host:" is the scheme's own port).
[[nodiscard]] std::optional<std::string> system_proxy_from_scutil_output(std::string_view output);

// A port written in settings: ASCII digits for 1–65535, nothing else around them.
[[nodiscard]] std::optional<std::uint32_t> port_number(std::string_view digits);

// "scheme://host:port" as the downloader reads it. A host with a colon, an IPv6 address, goes in
// brackets unless it has them already: unbracketed, its last group would be read as the port.
[[nodiscard]] std::string proxy_url(std::string_view scheme, std::string_view host,
                                    std::string_view port);

// The proxy address for people to read: any user name and password left out.
[[nodiscard]] std::string proxy_for_display(std::string_view url);

// The Linux desktops' settings (GNOME's through `gsettings`, KDE's kioslaverc), read by the
// Linux platform layer in place of `scutil`.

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

}  // namespace download
