/*
 * Finds the proxy URL to give the downloader and makes a version of a URL that can be shown. The
 * environment is asked first and the platform only when it yields nothing. Three readers turn a
 * system's own settings into a URL: the output of scutil, values printed by GNOME's settings, and
 * the text of KDE's kioslaverc. They consider SOCKS, then HTTPS, then HTTP, and build the result
 * through proxy_url. Settings that cannot be used give an empty optional, not an error, and no
 * state is kept between calls.
 */
#include "download/proxy.hpp"

#include <array>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "download/environment_variables.hpp"
#include "download/process.hpp"
#include "download/text.hpp"
#include "text/lines.hpp"
#include "platform/platform.hpp"

namespace download {
namespace {

std::optional<std::string> proxy_from_environment() {
  // The order of kProxyVariables is the order of preference. Its entries must be NUL-terminated,
  // because data() passes on no length.
  for (const std::string_view name : kProxyVariables) {
    const auto value = env_value(name.data());
    if (const auto usable = usable_value(value)) return std::string(*usable);
  }
  return std::nullopt;
}

using ProxyTable = std::map<std::string, std::string, std::less<>>;

// Every "key : value" line of the output, nested dictionaries and arrays flattened into one table;
// a later occurrence of a key wins. Absent when a line has no colon.
std::optional<ProxyTable> read_proxy_table(std::string_view output) {
  ProxyTable table;
  // The bound includes output.size(), so empty output still makes one pass over an empty line and
  // ends as an empty table. After a last line without a line feed, start becomes size() + 1, which
  // stops the loop.
  for (std::size_t start = 0; start <= output.size();) {
    const std::size_t feed = output.find('\n', start);
    std::string_view line = output.substr(start, feed - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = feed == std::string_view::npos ? output.size() + 1 : feed + 1;

    line = text::trim_white_space(line);
    // Lines that only open or close a block carry no pair. An opening line such as "ExceptionsList
    // : <array> {" does have a colon and is stored like the others, with "<array> {" as its value.
    if (line.empty() || line == "}" || line == "<dictionary> {") continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Splitting at the first colon keeps later ones in the value: "HTTPProxy : ::1" gives the key
    // "HTTPProxy" and the value "::1".
    table.insert_or_assign(std::string(text::trim_white_space(line.substr(0, colon))),
                           std::string(text::trim_white_space(line.substr(colon + 1))));
  }
  return table;
}

// The view returned points into the table's own string, so it must not outlive the table or a
// change to that entry.
std::optional<std::string_view> lookup(const ProxyTable& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// An absent key gives an empty optional, which never equals "1", so a missing switch counts as
// off.
bool is_enabled(const ProxyTable& table, std::string_view key) { return lookup(table, key) == "1"; }

// Scheme as in a URL: a letter, then letters, digits, "+", "-" or ".".
bool is_url_scheme(std::string_view text) {
  if (text.empty()) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "host port" or "host:port" after an optional "scheme://"; absent unless both are there.
std::optional<std::pair<std::string, std::uint32_t>> kde_host_and_port(std::string_view value) {
  value = text::trim_white_space(value);
  // The scheme written here is dropped; the caller takes the scheme from its own table instead.
  if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    value.remove_prefix(scheme + 3);
  }
  std::string_view host;
  std::string_view port;
  if (const std::size_t space = value.find_first_of(" \t"); space != std::string_view::npos) {
    host = value.substr(0, space);
    port = text::trim_white_space(value.substr(space + 1));
  } else {
    while (value.ends_with('/')) value.remove_suffix(1);
    // The last colon separates the port, unless it stands inside brackets and so belongs to an
    // IPv6 address: "[::1]:8080" gives "[::1]" and 8080, while "[::1]" alone has no port and is
    // refused.
    const std::size_t colon = value.rfind(':');
    const std::size_t bracket = value.rfind(']');
    if (colon == std::string_view::npos ||
        (bracket != std::string_view::npos && colon < bracket)) {
      return std::nullopt;
    }
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  while (host.ends_with('/')) host.remove_suffix(1);
  const auto number = port_number(port);
  if (host.empty() || !number) return std::nullopt;
  return std::pair{std::string(host), *number};
}

struct ProxyKind {
  std::string_view name;    // the GNOME schema's last part / the kioslaverc key
  std::string_view scheme;  // of the URL handed to the downloader
};

}  // namespace

// Accepts 1 to 65535 in plain digits, with no sign or spaces. Leading zeros are allowed, so "0080"
// is 80; "65536" fails the range check, and a number too big for 32 bits already fails in
// from_chars.
std::optional<std::uint32_t> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

std::string proxy_url(std::string_view scheme, std::string_view host, std::string_view port) {
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (host.find(':') != std::string_view::npos && !bracketed) {
    return fmt::format("{}://[{}]:{}", scheme, host, port);
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::optional<std::string> system_proxy_from_scutil_output(std::string_view output) {
  // A NUL in the address would cut the downloader's argument short.
  if (!text::is_valid_utf8(output) || output.find('\0') != std::string_view::npos) return std::nullopt;
  const auto table = read_proxy_table(output);
  if (!table || table->empty()) return std::nullopt;

  struct Entry {
    std::string_view enable, host, port, scheme;
  };
  // The order is the priority. The scheme names the protocol spoken to the proxy itself, not the
  // traffic it carries, which is why the HTTPS row has "http" too.
  static constexpr std::array<Entry, 3> kEntries = {{
      {"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5"},
      {"HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http"},
      {"HTTPEnable", "HTTPProxy", "HTTPPort", "http"},
  }};
  for (const Entry& entry : kEntries) {
    if (!is_enabled(*table, entry.enable)) continue;
    // The first enabled entry decides, even when it is incomplete.
    const auto host = lookup(*table, entry.host);
    const auto port = lookup(*table, entry.port);
    // An empty port is kept: "host:" is the scheme's own port.
    if (!host || host->empty() || !port || (!port->empty() && !port_number(*port))) {
      return std::nullopt;
    }
    return proxy_url(entry.scheme, *host, *port);
  }
  return std::nullopt;
}

std::optional<std::string> system_proxy_from_scutil(std::chrono::milliseconds probe_limit) {
  const auto run = run_captured("scutil", {"--proxy"}, probe_limit);
  if (!succeeded(run)) return std::nullopt;
  return system_proxy_from_scutil_output(run->stdout_text);
}

std::optional<std::string> resolve_proxy_url(std::chrono::milliseconds probe_limit) {
  // Returning here means that no time is spent on a system probe when a variable already decides.
  if (auto from_environment = proxy_from_environment()) return from_environment;
  return platform::system_proxy_url(probe_limit);
}

std::optional<std::string> resolve_proxy_url() { return resolve_proxy_url(kProbeTimeLimit); }

std::string proxy_for_display(std::string_view url) {
  std::size_t authority = 0;
  if (const std::size_t separator = url.find("://");
      separator != std::string_view::npos && is_url_scheme(url.substr(0, separator))) {
    authority = separator + 3;
  }
  // The last "@" rather than the first one inside the authority: a password written without
  // percent-encoding may itself hold "@", "/" or "#", and none of it may show.
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string shown(url.substr(0, authority));
  shown.append(url.substr(at + 1));
  return shown;
}

std::optional<std::string> gvariant_string(std::string_view printed) {
  printed = text::trim_white_space(printed);
  if (printed.find('\0') != std::string_view::npos) return std::nullopt;
  // GVariant text may carry the type annotation "@s" before the quoted string.
  if (printed.starts_with("@s ")) printed = text::trim_white_space(printed.substr(3));
  if (printed.size() < 2) return std::nullopt;
  const char quote = printed.front();
  if ((quote != '\'' && quote != '"') || printed.back() != quote) return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < printed.size(); ++i) {
    char c = printed[i];
    if (c == quote) return std::nullopt;  // an unescaped quote ends the string early
    if (c == '\\') {
      // A backslash just before the closing quote would escape that quote and leave the string
      // without an end.
      if (i + 2 >= printed.size()) return std::nullopt;
      // The escaped character is taken here, past the quote check above, so an escaped quote
      // becomes part of the text instead of ending it.
      c = printed[++i];
      if (c == 'n') c = '\n';
      if (c == 't') c = '\t';
    }
    text.push_back(c);
  }
  return text;
}

std::optional<std::uint32_t> gvariant_port(std::string_view printed) {
  printed = text::trim_white_space(printed);
  // At most one type prefix is removed: "uint32 8080" and a bare "8080" both give 8080, while
  // "int32 -1" is refused by port_number for its sign.
  for (const std::string_view type : {"uint32 ", "int32 ", "uint16 ", "int16 ", "int64 ",
                                      "uint64 "}) {
    if (printed.starts_with(type)) {
      printed = text::trim_white_space(printed.substr(type.size()));
      break;
    }
  }
  return port_number(printed);
}

std::optional<std::string> proxy_from_gnome(const GsettingsGet& get) {
  const auto mode_printed = get("org.gnome.system.proxy", "mode");
  if (!mode_printed || gvariant_string(*mode_printed) != "manual") return std::nullopt;

  static constexpr std::array<ProxyKind, 3> kKinds = {{
      {"socks", "socks5"},
      {"https", "http"},
      {"http", "http"},
  }};
  // Unlike the scutil reader, an entry with an empty host or an unusable port, 0 included, is
  // passed over and the next kind gets its chance.
  for (const ProxyKind& kind : kKinds) {
    const std::string schema = fmt::format("org.gnome.system.proxy.{}", kind.name);
    const auto host_printed = get(schema, "host");
    if (!host_printed) continue;
    const auto host = gvariant_string(*host_printed);
    if (!host || text::trim_white_space(*host).empty()) continue;
    const auto port_printed = get(schema, "port");
    const auto port = port_printed ? gvariant_port(*port_printed) : std::nullopt;
    if (!port) continue;
    return proxy_url(kind.scheme, text::trim_white_space(*host), std::to_string(*port));
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_kioslaverc(std::string_view content) {
  if (content.find('\0') != std::string_view::npos) return std::nullopt;
  static constexpr std::array<ProxyKind, 3> kKinds = {{
      {"socksProxy", "socks5"},
      {"httpsProxy", "http"},
      {"httpProxy", "http"},
  }};
  std::optional<std::string> type;
  // Runs parallel to kKinds: values[i] belongs to kKinds[i], so both need the same size and order.
  std::array<std::optional<std::string>, 3> values;
  bool in_group = false;
  text::for_each_line(content, [&](std::string_view line) {
    line = text::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) return;
    if (line.starts_with('[')) {
      // Any other group header switches reading off again, so keys of the same name in other
      // groups are ignored.
      in_group = line == "[Proxy Settings]";
      return;
    }
    if (!in_group) return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = text::trim_white_space(line.substr(0, equals));
    const std::string value(text::trim_white_space(line.substr(equals + 1)));
    if (key == "ProxyType") type = value;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (key == kKinds[i].name) values[i] = value;
    }
  });
  // Checked only after the whole text is read, since ProxyType may come after the addresses and a
  // later occurrence replaces an earlier one. A missing type also ends here.
  if (type != "1") return std::nullopt;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!values[i]) continue;
    // A value without both host and port does not end the search; the next kind is tried.
    if (const auto found = kde_host_and_port(*values[i])) {
      return proxy_url(kKinds[i].scheme, found->first, std::to_string(found->second));
    }
  }
  return std::nullopt;
}

}  // namespace download
