#include "download/proxy.hpp"

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "download/environment_variables.hpp"
#include "download/process.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {
namespace {

std::optional<std::string> proxy_from_environment() {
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
  for (std::size_t start = 0; start <= output.size();) {
    const std::size_t feed = output.find('\n', start);
    std::string_view line = output.substr(start, feed - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = feed == std::string_view::npos ? output.size() + 1 : feed + 1;

    line = text::trim_white_space(line);
    if (line.empty() || line == "}" || line == "<dictionary> {") continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    table.insert_or_assign(std::string(text::trim_white_space(line.substr(0, colon))),
                           std::string(text::trim_white_space(line.substr(colon + 1))));
  }
  return table;
}

std::optional<std::string_view> lookup(const ProxyTable& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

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

}  // namespace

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

}  // namespace download
