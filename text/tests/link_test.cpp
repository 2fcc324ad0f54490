// One rule for every link that comes from outside the field: pasted, dropped or given.
#include "text/link.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace text {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::optional<std::string> pasted;
  // What a drop or a given link takes: the same unless only a paste takes it.
  bool web_link = true;
};

// Catches: a line feed inside the fetched link (it splits the download log's header), a link cut
// at a length, a control character or a bidirectional override taken into the field, a drop of
// something that is not a web link.
TEST(LinkFromOutsideTest, TheFirstLineThatIsNotBlankTrimmedAndCleaned) {
  const std::string long_link = "https://example.org/watch?v=" + std::string(40'000, 'a');
  const Case cases[] = {
      {"a plain link", "https://example.org/v", "https://example.org/v"},
      {"spaces and tabs around it", " \t https://example.org/v \t ", "https://example.org/v"},
      {"several lines: the first", "https://example.org/1\nhttps://example.org/2",
       "https://example.org/1"},
      {"CR LF", "https://example.org/1\r\nhttps://example.org/2", "https://example.org/1"},
      {"blank lines first", "\n  \r\n\t\nhttps://example.org/3\n", "https://example.org/3"},
      {"a Unicode line separator", "https://example.org/4\u2028x", "https://example.org/4"},
      {"no length cut", long_link, long_link},
      {"a control character inside is left out", "https://exa\x01mple.org/\x7fv",
       "https://example.org/v"},
      {"C1 controls are left out", "https://example.org/\u0085v\u009b",
       "https://example.org/"},
      {"bidirectional overrides and isolates are left out",
       "https://example.org/\u202egpj.exe\u202c\u2066x\u2069", "https://example.org/gpj.exex"},
      {"invisible spaces around it", "\u00a0\u200bhttps://example.org/v\u3000\ufeff",
       "https://example.org/v"},
      {"an invalid byte is left out", "https://example.org/\xffv", "https://example.org/v"},
      {"upper-case scheme", "HTTPS://Example.org/V", "HTTPS://Example.org/V"},
      {"plain http", "http://127.0.0.1:8000/clip.mp4", "http://127.0.0.1:8000/clip.mp4"},
      {"not a web link: only a paste takes it", "example.org/v", "example.org/v", false},
      {"another scheme", "file:///etc/passwd", "file:///etc/passwd", false},
      {"a scheme alone", "https://", "https://", false},
      {"a first line that is not a link hides the next one", "look:\nhttps://example.org/v",
       "look:", false},
      {"blank", " \n\t\r\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"controls only", "\x01\x02\u202e", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_from_outside(c.text, LinkOrigin::Paste), c.pasted);
    const auto web = c.web_link ? c.pasted : std::nullopt;
    EXPECT_EQ(link_from_outside(c.text, LinkOrigin::Drop), web);
    EXPECT_EQ(link_from_outside(c.text, LinkOrigin::Given), web);
  }
}

// A line of megabytes comes back just past the longest link, still too long to be taken, and
// without being copied whole first (a 4 MiB paste held the window). Catches a cut that makes it
// short enough to be taken.
TEST(LinkFromOutsideTest, ALineOfMegabytesComesBackStillTooLong) {
  const std::string huge = "https://example.org/" + std::string(4 << 20, 'a') + "\nhttps://example.org/2";
  for (const LinkOrigin origin : {LinkOrigin::Paste, LinkOrigin::Drop, LinkOrigin::Given}) {
    const auto link = link_from_outside(huge, origin);
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link_too_long(*link)) << link->size();
    EXPECT_LE(link->size(), kMaxLinkBytes + 4);
    EXPECT_TRUE(link->starts_with("https://example.org/aaa"));
  }
}

}  // namespace
}  // namespace text
