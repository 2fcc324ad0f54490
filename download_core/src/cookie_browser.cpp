#include "download/cookie_browser.hpp"

#include <plist/plist.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "download/process.hpp"
#include "download/environment_variables.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"
#include "plist_ptr.hpp"

namespace download {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBrowsers = {{
    {"com.apple.safari", "safari"},
    {"com.google.chrome", "chrome"},
    {"com.brave.browser", "brave"},
    {"org.mozilla.firefox", "firefox"},
    {"com.vivaldi.vivaldi", "vivaldi"},
    {"org.chromium.chromium", "chromium"},
    {"com.microsoft.edgemac", "edge"},
    {"com.operasoftware.opera", "opera"},
}};

// The text of a string node, absent for any other node.
std::optional<std::string_view> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> map_bundle_id_to_cookie_browser(std::string_view bundle_id) {
  if (bundle_id.empty()) return std::nullopt;
  const std::string lowered = text::lower_ascii(bundle_id);
  for (const auto& [id, name] : kBrowsers) {
    if (lowered == id) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> cookie_browser_from_launch_services(std::string_view plist_xml) {
  // An XML document must be well-formed in its encoding; the reader does not check that itself.
  if (plist_xml.empty() || plist_xml.size() > std::numeric_limits<std::uint32_t>::max() ||
      !text::is_valid_utf8(plist_xml)) {
    return std::nullopt;
  }
  plist_t parsed = nullptr;
  plist_from_xml(plist_xml.data(), static_cast<std::uint32_t>(plist_xml.size()), &parsed);
  const PlistPtr root(parsed);
  if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;

  const plist_t handlers = plist_dict_get_item(parsed, "LSHandlers");
  if (handlers == nullptr || plist_get_node_type(handlers) != PLIST_ARRAY) return std::nullopt;
  const std::uint32_t count = plist_array_get_size(handlers);
  for (std::uint32_t i = 0; i < count; ++i) {
    const plist_t entry = plist_array_get_item(handlers, i);
    if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) continue;
    const auto scheme = string_value(plist_dict_get_item(entry, "LSHandlerURLScheme"));
    if (scheme != "http" && scheme != "https") continue;
    const auto handler = string_value(plist_dict_get_item(entry, "LSHandlerRoleAll"));
    if (!handler) continue;
    // The first web handler decides, even when it is a browser the downloader does not know.
    return map_bundle_id_to_cookie_browser(*handler);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_cookie_browser(bool has_js_runtime,
                                                  std::chrono::milliseconds probe_limit) {
  return cookie_browser_for(env_value(kCookiesBrowserVariable.data()), has_js_runtime, probe_limit);
}

std::optional<std::string> cookie_browser_for(const std::optional<std::string>& override_value,
                                              bool has_js_runtime,
                                              std::chrono::milliseconds probe_limit) {
  return override_or(override_value, [&]() -> std::optional<std::string> {
    // Automatic cookies go only with a JavaScript runtime; without one the setting is not read.
    if (!has_js_runtime) return std::nullopt;
    return platform::default_browser_cookie_source(probe_limit);
  });
}

std::optional<std::string> cookie_browser_from_defaults(std::chrono::milliseconds probe_limit) {
  const auto run = run_captured(
      "defaults", {"export", "com.apple.LaunchServices/com.apple.launchservices.secure", "-"},
      probe_limit);
  if (!succeeded(run)) return std::nullopt;
  return cookie_browser_from_launch_services(run->stdout_text);
}

std::optional<std::string> resolve_cookie_browser(bool has_js_runtime) {
  return resolve_cookie_browser(has_js_runtime, kProbeTimeLimit);
}

std::optional<std::string> cookie_browser_for_desktop_file(std::string_view desktop_file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDesktopFiles = {{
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
  for (const auto& [file, browser] : kDesktopFiles) {
    if (name == file) return std::string(browser);
  }
  return std::nullopt;
}

}  // namespace download
