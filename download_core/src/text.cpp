/*
 * Helpers that make paths and links fit to be shown and read environment variables.
 */
#include "download/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace download {

std::string path_display(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

std::array<std::string, 3> printed_forms(const std::filesystem::path& path) {
  return {path.native(), path_display(path), text::utf8_dropping_invalid(path.native())};
}

// A variable that is set but empty gives an empty string, distinct from an unset one.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string link_for_display(std::string_view link) {
  const std::size_t separator = link.find("://");
  if (separator == std::string_view::npos) return std::string(link);
  const std::size_t authority = separator + 3;
  const std::size_t end = std::min(link.find_first_of("/?#", authority), link.size());
  const std::size_t at = link.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(link);
  std::string shown(link.substr(0, authority));
  shown.append(link.substr(authority + at + 1));
  return shown;
}

}  // namespace download
