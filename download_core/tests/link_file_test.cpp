#include "download/link_file.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "kadr_test/files.hpp"

namespace download {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLink = "https://video.example/watch?v=1";

const std::string kXmlWebloc = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>URL</key>
	<string>https://video.example/watch?v=1</string>
</dict>
</plist>
)";

// The same dictionary as the Finder writes it today: a binary property list.
const std::string kBinaryWebloc(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x53\x55\x52\x4c\x5f\x10\x1f\x68\x74\x74\x70\x73"
    "\x3a\x2f\x2f\x76\x69\x64\x65\x6f\x2e\x65\x78\x61\x6d\x70\x6c\x65\x2f\x77\x61\x74\x63\x68\x3f"
    "\x76\x3d\x31\x08\x0b\x0f\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x31",
    84);

// What a link file says, by its contents. Catches a link file taken as no link (the Finder's
// binary form, Windows' line ends, a byte-order mark, names in other cases) and something else
// taken for one (a link outside the shortcut's section, another key, a list that is not a
// dictionary, a truncated binary list).
TEST(LinkFileTest, TheLinkOfAWeblocOrAnInternetShortcut) {
  struct Case {
    const char* what;
    std::string contents;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"a .webloc in XML", kXmlWebloc, std::string(kLink)},
      {"a .webloc in the binary form", kBinaryWebloc, std::string(kLink)},
      {"a .url", "[InternetShortcut]\nURL=https://video.example/watch?v=1\n", std::string(kLink)},
      {"a .url from Windows, with a byte-order mark and other keys",
       "\xEF\xBB\xBF[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,11\r\n"
       "[InternetShortcut]\r\nIDList=\r\nurl = https://video.example/watch?v=1 \r\nIconIndex=0\r\n",
       std::string(kLink)},
      {"a .url whose section names another case", "[internetshortcut]\nUrl=https://video.example/watch?v=1",
       std::string(kLink)},
      {"a URL outside the shortcut's section", "[Other]\nURL=https://video.example/watch?v=1\n",
       std::nullopt},
      {"a shortcut without a URL", "[InternetShortcut]\nIconFile=x\n", std::nullopt},
      {"an empty URL", "[InternetShortcut]\nURL=\n", std::nullopt},
      {"a property list without URL",
       "<plist version=\"1.0\"><dict><key>Link</key><string>https://x.example/</string></dict></plist>",
       std::nullopt},
      {"a property list whose URL is not a string",
       "<plist version=\"1.0\"><dict><key>URL</key><integer>1</integer></dict></plist>", std::nullopt},
      {"a property list that is an array",
       "<plist version=\"1.0\"><array><string>https://x.example/</string></array></plist>", std::nullopt},
      {"a truncated binary list", kBinaryWebloc.substr(0, 40), std::nullopt},
      {"a video", std::string("\x00\x00\x00\x18" "ftypmp42", 12), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_in_link_file_text(c.contents), c.link);
  }
}

// The file is outside input: only a regular file of a sane size is read, and nothing waits on a
// FIFO that nobody writes to.
TEST(LinkFileTest, OnlyARegularFileOfASaneSizeIsRead) {
  kadr_test::TempDir dir;
  kadr_test::write_file(dir / "clip.webloc", kXmlWebloc);
  EXPECT_EQ(link_in_link_file(dir / "clip.webloc"), std::string(kLink));
  fs::create_symlink(dir / "clip.webloc", dir / "alias.webloc");
  EXPECT_EQ(link_in_link_file(dir / "alias.webloc"), std::string(kLink)) << "the user's own alias";

  std::string big = "[InternetShortcut]\nURL=https://video.example/watch?v=1\n";
  big.append(kLinkFileLimit, '#');
  kadr_test::write_file(dir / "big.url", big);
  EXPECT_EQ(link_in_link_file(dir / "big.url"), std::nullopt);

  ASSERT_EQ(::mkfifo((dir / "fifo.url").c_str(), 0600), 0);
  EXPECT_EQ(link_in_link_file(dir / "fifo.url"), std::nullopt);
  fs::create_directory(dir / "folder.webloc");
  EXPECT_EQ(link_in_link_file(dir / "folder.webloc"), std::nullopt);
  EXPECT_EQ(link_in_link_file(dir / "missing.url"), std::nullopt);
}

}  // namespace
}  // namespace download
