#include "page/link_input.hpp"

#include <cstddef>

namespace page {
namespace {

// The code point at `at` and its length in bytes; a byte that does not start a valid UTF-8
// sequence counts as a code point of its own that is never kept.
struct CodePoint {
  char32_t value;
  std::size_t size;
  bool valid;
};

CodePoint code_point_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t lowest = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, value = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, value = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, value = lead & 0x07, lowest = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (at + size > text.size()) return {0, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 1, false};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {0, 1, false};
  }
  return {value, size, true};
}

bool ends_line(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool is_left_out(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Spaces a copied link may carry around it, the invisible ones included.
bool is_space(char32_t c) {
  return c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The line that starts at `at`, with what is left out removed and the spaces around it trimmed;
// `at` is left at the line's end. A line longer than any link may be is read only until its kept
// text is past kMaxLinkBytes: it comes back cut there, still too long and refused as such, without
// megabytes of a paste read and copied first.
std::string cleaned_line(std::string_view text, std::size_t& at) {
  std::string kept;
  std::size_t last_visible_end = 0;
  while (at < text.size() && last_visible_end <= kMaxLinkBytes) {
    const CodePoint c = code_point_at(text, at);
    if (c.valid && ends_line(c.value)) break;
    if (c.valid && !is_left_out(c.value) && !(kept.empty() && is_space(c.value))) {
      kept.append(text.substr(at, c.size));
      if (!is_space(c.value)) last_visible_end = kept.size();
    }
    at += c.size;
  }
  kept.resize(last_visible_end);
  return kept;
}

bool is_web_link(std::string_view link) {
  const auto starts_with_ascii = [link](std::string_view prefix) {
    if (link.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = link[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return (starts_with_ascii("http://") && link.size() > 7) ||
         (starts_with_ascii("https://") && link.size() > 8);
}

}  // namespace

std::optional<std::string> link_from_outside(std::string_view text, LinkOrigin origin) {
  for (std::size_t at = 0; at < text.size();) {
    std::string line = cleaned_line(text, at);
    if (!line.empty()) {
      if (origin != LinkOrigin::Paste && !is_web_link(line)) return std::nullopt;
      return line;
    }
    // Past the line's end: one code point.
    at += code_point_at(text, at).size;
  }
  return std::nullopt;
}

}  // namespace page
