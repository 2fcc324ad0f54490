#include "download/desktop_settings.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "download/proxy.hpp"
#include "download/text.hpp"

namespace download::desktop {
namespace {

// Calls `visit` with each line, without its line feed (and a carriage return before it).
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
}

// A path without trailing separators, for telling whether two spellings name one folder.
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The value of one `KEY="value"` line, escapes undone; absent for a line of another shape.
std::optional<std::string> quoted_assignment(std::string_view line, std::string_view key) {
  line = text::trim_white_space(line);
  if (!line.starts_with(key)) return std::nullopt;
  line = text::trim_white_space(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = text::trim_white_space(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else {
      value.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

// "host port" or "host:port" after an optional "scheme://"; absent unless both are there.
std::optional<std::pair<std::string, std::uint32_t>> kde_host_and_port(std::string_view value) {
  value = text::trim_white_space(value);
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

std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view content,
                                                                 const std::filesystem::path& home) {
  std::optional<std::string> value;
  for_each_line(content, [&](std::string_view line) {
    if (text::trim_white_space(line).starts_with('#')) return;
    if (auto assigned = quoted_assignment(line, "XDG_DOWNLOAD_DIR")) value = std::move(assigned);
  });
  // A NUL would cut the path short where it becomes a C string.
  if (!value || !text::is_valid_utf8(*value) || value->find('\0') != std::string::npos) {
    return std::nullopt;
  }

  std::filesystem::path folder;
  if (value->starts_with("$HOME/")) {
    // The rest is relative to home even when more slashes follow ("$HOME//x" is home's x).
    folder = home / value->substr(std::min(value->find_first_not_of('/', 6), value->size()));
  } else if (value->starts_with('/')) {
    folder = *value;
  } else {
    return std::nullopt;  // relative values are not allowed in this file
  }
  if (!folder.is_absolute() || comparable(folder) == comparable(home)) return std::nullopt;
  return folder;
}

std::optional<std::string> gvariant_string(std::string_view printed) {
  printed = text::trim_white_space(printed);
  if (printed.find('\0') != std::string_view::npos) return std::nullopt;
  if (printed.starts_with("@s ")) printed = text::trim_white_space(printed.substr(3));
  if (printed.size() < 2) return std::nullopt;
  const char quote = printed.front();
  if ((quote != '\'' && quote != '"') || printed.back() != quote) return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < printed.size(); ++i) {
    char c = printed[i];
    if (c == quote) return std::nullopt;  // an unescaped quote ends the string early
    if (c == '\\') {
      if (i + 2 >= printed.size()) return std::nullopt;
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
  std::array<std::optional<std::string>, 3> values;
  bool in_group = false;
  for_each_line(content, [&](std::string_view line) {
    line = text::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) return;
    if (line.starts_with('[')) {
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
  if (type != "1") return std::nullopt;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!values[i]) continue;
    if (const auto found = kde_host_and_port(*values[i])) {
      return proxy_url(kKinds[i].scheme, found->first, std::to_string(found->second));
    }
  }
  return std::nullopt;
}

std::optional<std::string> cookie_browser_for_desktop_file(std::string_view desktop_file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBrowsers = {{
      {"firefox.desktop", "firefox"},
      {"firefox-esr.desktop", "firefox"},
      {"google-chrome.desktop", "chrome"},
      {"chromium.desktop", "chromium"},
      {"chromium-browser.desktop", "chromium"},
      {"brave-browser.desktop", "brave"},
      {"microsoft-edge.desktop", "edge"},
      {"opera.desktop", "opera"},
      {"vivaldi-stable.desktop", "vivaldi"},
  }};
  const std::string_view name = text::trim_white_space(desktop_file);
  for (const auto& [file, browser] : kBrowsers) {
    if (name == file) return std::string(browser);
  }
  return std::nullopt;
}

}  // namespace download::desktop
