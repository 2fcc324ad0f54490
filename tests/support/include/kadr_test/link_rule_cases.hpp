#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kadr_test {

// A link given on the command line, as each front end (`kadron LINK`, `kadron-cli LINK`) must take
// it: the same rule for both.
struct GivenLinkCase {
  const char* what;
  std::string argument;
  // The link the download starts with; absent when the start is refused.
  std::optional<std::string> taken;
  // Refused as longer than any link may be, rather than with the usage text.
  bool too_long = false;
};

// Catches: a front end that hands the downloader a link the other would have cleaned (a zero width
// space copied with it, a second line, a bidirectional override), or takes what the other refuses.
inline std::vector<GivenLinkCase> given_link_cases() {
  const std::string longest = "https://video.example/" + std::string(64 * 1024 - 22, 'a');
  return {
      {"a plain link", "https://video.example/1", "https://video.example/1"},
      {"spaces and a tab around it", "  https://video.example/2\t ", "https://video.example/2"},
      {"zero width spaces around it", "\u200bhttps://video.example/3\u200b",
       "https://video.example/3"},
      {"a byte order mark and a no-break space", "\ufeffhttps://video.example/4\u00a0",
       "https://video.example/4"},
      {"the first line that is not blank", "\n \nhttps://video.example/5\nhttps://other.example/",
       "https://video.example/5"},
      {"a bidirectional override left out", "https://video.example/\u202egpj.exe",
       "https://video.example/gpj.exe"},
      {"an upper-case scheme kept as it is", "HTTP://video.example/7", "HTTP://video.example/7"},
      {"the longest link", longest, longest},
      {"another scheme", "ftp://video.example/8", std::nullopt},
      {"no scheme", "video.example/9", std::nullopt},
      {"a scheme alone", "https://", std::nullopt},
      {"blank", " \t\u200b ", std::nullopt},
      {"a first line that is not a link", "look:\nhttps://video.example/10", std::nullopt},
      {"one byte too long", longest + "a", std::nullopt, true},
  };
}

}  // namespace kadr_test
