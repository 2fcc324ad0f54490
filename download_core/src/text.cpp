#include "download/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace download {
namespace {

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// What a lead byte promises: the sequence length (0: not a lead byte) and the allowed range of
// the byte after it, per the Unicode table of well-formed byte sequences.
struct LeadByte {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};

LeadByte lead_byte(std::uint8_t lead) noexcept {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from bytes[i] on fit the sequence its lead byte starts (at least 1).
std::size_t matching_prefix(std::string_view bytes, std::size_t i, const LeadByte& lead) noexcept {
  std::size_t k = 1;
  for (; k < lead.length && i + k < bytes.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(bytes[i + k]);
    if (c < (k == 1 ? lead.low : 0x80) || c > (k == 1 ? lead.high : 0xBF)) break;
  }
  return k;
}

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when there is none; the
// code point goes to `out`.
std::size_t decode_at(std::string_view bytes, std::size_t i, char32_t& out) noexcept {
  const auto lead_value = static_cast<std::uint8_t>(bytes[i]);
  const LeadByte lead = lead_byte(lead_value);
  if (lead.length == 0 || matching_prefix(bytes, i, lead) != lead.length) return 0;
  char32_t cp = lead.length == 1 ? lead_value : lead_value & (0x7F >> lead.length);
  for (std::size_t k = 1; k < lead.length; ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
  }
  out = cp;
  return lead.length;
}

// Number of bytes of the maximal prefix of an invalid sequence at bytes[i] (at least 1).
std::size_t invalid_prefix_at(std::string_view bytes, std::size_t i) noexcept {
  const LeadByte lead = lead_byte(static_cast<std::uint8_t>(bytes[i]));
  return lead.length == 0 ? 1 : matching_prefix(bytes, i, lead);
}

bool is_continuation(std::uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character and check that it decodes to exactly its bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<std::uint8_t>(text[start]))) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t len = decode_at(text, start, cp);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_at(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// The bytes as UTF-8, each maximal invalid sequence replaced by `replacement`.
std::string utf8_replacing(std::string_view bytes, std::string_view replacement) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_at(bytes, i, cp);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(replacement);
      i += invalid_prefix_at(bytes, i);
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return utf8_replacing(bytes, "\xEF\xBF\xBD"); }

std::string utf8_dropping_invalid(std::string_view bytes) { return utf8_replacing(bytes, ""); }

std::string escape_controls(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [&](std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
      const auto byte = static_cast<std::uint8_t>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, i, cp);
    if (len == 0) {
      escape(out, text.substr(i, 1));
      i += 1;
      continue;
    }
    if (cp != '\t' && is_control_or_bidi_override(cp)) {
      escape(out, text.substr(i, len));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::array<std::string, 3> printed_forms(const std::filesystem::path& path) {
  return {path.native(), path_display(path), utf8_dropping_invalid(path.native())};
}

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
