/*
 * Decodes UTF-8 strictly and builds checking, repairing, trimming and escaping on that one
 * decoder. Callers walk the text with decode_at: a nonzero length covers one whole character, and
 * 0 leaves it to the caller to stop or to choose how many bytes to pass. The lead byte's table
 * entry decides both what decodes and how long an invalid prefix is, so the two agree.
 */
#include "text/unicode.hpp"

#include <cstdint>

namespace text {
namespace {

// What a lead byte promises: the sequence length (0: not a lead byte) and the allowed range of
// the byte after it, per the Unicode table of well-formed byte sequences.
struct LeadByte {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};

LeadByte lead_byte(std::uint8_t lead) noexcept {
  if (lead < 0x80) return {1};
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
  // surrogate, as ED A0 80 would give U+D800.
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF)};
  }
  // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass U+10FFFF.
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from bytes[at] on fit the sequence its lead byte starts (at least 1).
std::size_t matching_prefix(std::string_view bytes, std::size_t at, const LeadByte& lead) noexcept {
  std::size_t k = 1;
  for (; k < lead.length && at + k < bytes.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(bytes[at + k]);
    // Only the second byte has a range that depends on the lead; later ones take any continuation
    // byte.
    if (c < (k == 1 ? lead.low : 0x80) || c > (k == 1 ? lead.high : 0xBF)) break;
  }
  return k;
}

bool is_continuation(std::uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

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
      // At least 1, so the loop moves on even at a stray byte.
      i += invalid_prefix_at(bytes, i);
    }
  }
  return out;
}

}  // namespace

// The caller must keep `at` below bytes.size(). `out` is written only on success.
std::size_t decode_at(std::string_view bytes, std::size_t at, char32_t& out) noexcept {
  const auto lead_value = static_cast<std::uint8_t>(bytes[at]);
  const LeadByte lead = lead_byte(lead_value);
  if (lead.length == 0 || matching_prefix(bytes, at, lead) != lead.length) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  char32_t cp = lead.length == 1 ? lead_value : lead_value & (0x7F >> lead.length);
  for (std::size_t k = 1; k < lead.length; ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[at + k]) & 0x3F);
  }
  out = cp;
  return lead.length;
}

std::size_t invalid_prefix_at(std::string_view bytes, std::size_t at) noexcept {
  const LeadByte lead = lead_byte(static_cast<std::uint8_t>(bytes[at]));
  // E2 82 before a "z" gives 2, one replacement for both bytes. ED A0 80 gives 1, as A0 does not
  // fit after ED, and the two bytes left then count singly.
  return lead.length == 0 ? 1 : matching_prefix(bytes, at, lead);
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

std::string utf8_lossy(std::string_view bytes) { return utf8_replacing(bytes, "\xEF\xBF\xBD"); }

std::string utf8_dropping_invalid(std::string_view bytes) { return utf8_replacing(bytes, ""); }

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
    // Three steps back at most, as no sequence is longer than four bytes; `begin` bounds it so
    // that the trimmed front is not read again.
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<std::uint8_t>(text[start]))) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t len = decode_at(text, start, cp);
    // A length short of end - start means stray bytes follow the character, so they stay and
    // trimming stops.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so none is mistaken for a letter.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
      // One byte is enough here: the rest of a broken sequence fails to decode in its turn and is
      // escaped too.
      escape(out, text.substr(i, 1));
      i += 1;
      continue;
    }
    if (cp != '\t' && is_control_or_bidi_override(cp)) {
      // Every byte of the character is written out, so U+202E becomes \xE2\x80\xAE.
      escape(out, text.substr(i, len));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace text
