#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

// The one table of white space: Unicode's, and the invisible spaces copied text carries.
TEST(TextTest, TrimRemovesWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u0085", "x"},
      {"\u200bx\u200b", "x"},  // zero width space, as copied links carry it
      {"\ufeffx\ufeff", "x"},
      {"a\u200bb", "a\u200bb"},  // inside, it stays
      {"\u200cx\u2060", "\u200cx\u2060"},  // joiners and the word joiner are not spaces
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes at the ends stay
      {"  \xe2\x80", "\xe2\x80"},      // a cut-off sequence is not white space
      {"\u3000\u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextTest, LowerAsciiLeavesOtherLettersAlone) {
  EXPECT_EQ(lower_ascii("HTTP Error ÄÖ Привет ABCxyz"), "http error ÄÖ Привет abcxyz");
}

TEST(TextTest, LossyUtf8ReplacesEachMaximalBadSequence) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Загрузка", "Загрузка"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82z", "\uFFFDz"},             // truncated three-byte sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates are not allowed
      {"\xc0\xaf", "\uFFFD\uFFFD"},           // overlong
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// A name escaped for a line of its own: it stays one line whatever it holds. The classes of
// characters are the terminal's, tested with kadron-cli's text.
TEST(TextTest, EscapedControlsKeepTextOnOneLine) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"/home/u/Загрузки/Клип [x1].mp4\t", "/home/u/Загрузки/Клип [x1].mp4\t"},
      {"-x\n[error] forged line.mp4", "-x\\x0A[error] forged line.mp4"},
      {"a\r\nb\n", "a\\x0D\\x0Ab\\x0A"},
      {"clip\u202Egpj.exe", "clip\\xE2\\x80\\xAEgpj.exe"},
      {"bad\xff\x1b", "bad\\xFF\\x1B"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace text
