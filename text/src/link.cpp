#include "text/link.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace text {
namespace {

// The line that starts at `at`, with what is left out removed and the white space around it
// trimmed; `at` is left at the line's end. A line longer than any link may be is read only until
// its kept text is past kMaxLinkBytes: it comes back cut there, still too long and refused as such,
// without megabytes of a paste read and copied first. A byte that starts no valid character is a
// character of its own that is never kept.
std::string cleaned_line(std::string_view text, std::size_t& at) {
  std::string kept;
  std::size_t last_visible_end = 0;
  while (at < text.size() && last_visible_end <= kMaxLinkBytes) {
    char32_t c = 0;
    const std::size_t size = decode_at(text, at, c);
    if (size == 0) {
      at += 1;
      continue;
    }
    if (ends_line(c)) break;
    if (!is_control_or_bidi_override(c) && !(kept.empty() && is_white_space(c))) {
      kept.append(text.substr(at, size));
      if (!is_white_space(c)) last_visible_end = kept.size();
    }
    at += size;
  }
  kept.resize(last_visible_end);
  return kept;
}

bool is_web_link(std::string_view link) {
  const auto starts_with = [&](std::string_view scheme) {
    return link.size() > scheme.size() && lower_ascii(link.substr(0, scheme.size())) == scheme;
  };
  return starts_with("http://") || starts_with("https://");
}

}  // namespace

std::optional<std::string> link_from_outside(std::string_view text, LinkOrigin origin) {
  for (std::size_t at = 0; at < text.size();) {
    std::string line = cleaned_line(text, at);
    if (!line.empty()) {
      if (origin != LinkOrigin::Paste && !is_web_link(line)) return std::nullopt;
      return line;
    }
    // Past the line's end.
    char32_t c = 0;
    at += std::max<std::size_t>(decode_at(text, at, c), 1);
  }
  return std::nullopt;
}

}  // namespace text
