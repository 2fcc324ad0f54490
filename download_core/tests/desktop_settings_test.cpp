/*
 * Tests the readers of desktop settings: the download folder from a user directories file, strings
 * and ports as `gsettings` prints them, the proxy from GNOME and KDE settings, and the browser
 * from a desktop file name. Input comes as plain text or through a fake settings store, so no
 * desktop needs to be running. The expected value nullopt covers settings that are absent,
 * malformed or switched off alike, which means a reader gives no reason for an empty answer.
 */
#include "download/desktop_settings.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace download::desktop {
namespace {

// A value counts when it is quoted and either absolute or begins with "$HOME/". A later good
// assignment replaces an earlier one, and malformed lines are skipped without spoiling the rest.
// The home folder itself is turned down however it is spelled, be it "$HOME/", "$HOME/." or its
// absolute path.
TEST(UserDirsTest, ReadsTheDownloadFolder) {
  // Home is passed in, so "$HOME/Загрузки" becomes "/home/someone/Загрузки" whatever the
  // environment of the test run holds.
  const std::filesystem::path home = "/home/someone";
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::filesystem::path> expected;
  };
  // In the case with more slashes, the part after "$HOME/" itself starts with a slash.
  // std::filesystem drops the left side when such a part is appended, which would lose the home
  // folder, so the extra slashes have to go first. The NUL case states its length because a plain
  // literal would end at the NUL: 18 characters up to the opening quote, 4 for /tmp, the NUL, 2
  // for /x, the closing quote and the line break make 27.
  const Case cases[] = {
      {"Russian name under home",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
       "/home/someone/Загрузки"},
      {"absolute path elsewhere", "XDG_DOWNLOAD_DIR=\"/data/video\"\n", "/data/video"},
      {"spaces around, CRLF, escaped quote",
       "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\r\n", "/home/someone/My \"Files\""},
      {"last assignment counts",
       "XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR=\"$HOME/New\"", "/home/someone/New"},
      {"a malformed line is skipped, the good one still counts",
       "XDG_DOWNLOAD_DIR=$HOME/Bare\nXDG_DOWNLOAD_DIR=\"$HOME/Unclosed\nXDG_DOWNLOAD_DIR\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Good\"\n",
       "/home/someone/Good"},
      {"more slashes after $HOME/ stay in the home folder (found by fuzzing)",
       "#  \nXiR=\"$\nXDG_DOWNLOAD_DIR=\"$HOME//ИзобраШааШы\"ео\"\n",
       "/home/someone/ИзобраШааШы"},
      {"$HOME/ and slashes only is home itself", "XDG_DOWNLOAD_DIR=\"$HOME///\"\n", std::nullopt},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"$HOME without a slash", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"home itself, spelled absolutely", "XDG_DOWNLOAD_DIR=\"/home/someone/\"\n", std::nullopt},
      {"home itself, spelled with dots", "XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", std::nullopt},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"another key only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"a longer key is not this key", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"not UTF-8 (Windows-1251)", "XDG_DOWNLOAD_DIR=\"$HOME/\xc7\xe0\xe3\xf0\xf3\xe7\xea\xe8\"\n",
       std::nullopt},
      {"empty file", "", std::nullopt},
      {"a NUL inside the value", std::string("XDG_DOWNLOAD_DIR=\"/tmp\0/x\"\n", 27),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_dir_from_user_dirs(c.content, home), c.expected) << c.what;
  }
}

// The text must be exactly one value, with an optional type in front and a line break allowed at
// the end; text left over after the value makes it fail.
TEST(GvariantTest, ReadsStringsAndPorts) {
  EXPECT_EQ(gvariant_string("'manual'\n"), "manual");
  EXPECT_EQ(gvariant_string("\"it's\""), "it's");
  // Two layers of escaping meet here: the text passed in is 'a\'b\\c' with its quotes, and reading
  // it gives a'b\c.
  EXPECT_EQ(gvariant_string("'a\\'b\\\\c'"), "a'b\\c");
  EXPECT_EQ(gvariant_string("@s 'x'"), "x");
  EXPECT_EQ(gvariant_string("''"), "");
  // The length of 5 keeps the NUL inside: quote, a, NUL, b, quote.
  const std::string with_nul("'a\0b'", 5);
  for (const std::string& bad : std::vector<std::string>{"manual", "'open", "'a'b'", "'x'y", "",
                                                         "'", "uint32 3", with_nul}) {
    EXPECT_EQ(gvariant_string(bad), std::nullopt) << bad;
  }

  // A port may be bare or carry an integer type. The accepted range is 1 to 65535, so both 0 and
  // 65536 fail.
  EXPECT_EQ(gvariant_port("3128\n"), 3128u);
  EXPECT_EQ(gvariant_port("uint32 3128"), 3128u);
  EXPECT_EQ(gvariant_port("int32 8080"), 8080u);
  EXPECT_EQ(gvariant_port("65535"), 65535u);
  // The last value does not fit in 32 bits and must fail, not wrap round to some smaller number
  // that looks like a port.
  for (const char* bad : {"0", "uint32 0", "65536", "-1", "'80'", "80x", "", "99999999999"}) {
    EXPECT_EQ(gvariant_port(bad), std::nullopt) << bad;
  }
}

// A fake settings store: (schema, key) to what `gsettings get` prints; missing means it failed.
struct FakeGsettings {
  std::map<std::pair<std::string, std::string>, std::string> values;
  // Notes the questions in the order asked. It is mutable because the call operator is const.
  mutable std::vector<std::string> asked;
  std::optional<std::string> operator()(std::string_view schema, std::string_view key) const {
    asked.push_back(std::string(schema) + " " + std::string(key));
    const auto it = values.find({std::string(schema), std::string(key)});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// The order is SOCKS, then the secure web proxy, then the web proxy, and an entry counts only with
// both a host and a port other than 0. An empty SOCKS host with port 1080 therefore gives way to
// the web proxy at p.example:8080.
TEST(GnomeProxyTest, ManualModeChoosesTheFirstCompleteProxy) {
  const std::string base = "org.gnome.system.proxy";
  // Values are stored as `gsettings` would print them, quotes included. That is why the mode
  // "'manual'" works, while a bare "manual" is not a readable string and yields no proxy.
  const auto with = [&](std::string mode, std::map<std::string, std::pair<std::string, std::string>>
                                              proxies) {
    FakeGsettings fake;
    fake.values[{base, "mode"}] = std::move(mode);
    for (auto& [kind, host_port] : proxies) {
      // Each kind has a schema of its own below the base, such as "org.gnome.system.proxy.https".
      fake.values[{base + "." + kind, "host"}] = host_port.first;
      fake.values[{base + "." + kind, "port"}] = host_port.second;
    }
    return fake;
  };
  struct Case {
    const char* what;
    FakeGsettings settings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"SOCKS first",
       with("'manual'", {{"socks", {"'s.example'", "1080"}}, {"https", {"'h.example'", "443"}}}),
       "socks5://s.example:1080"},
      {"secure web proxy as http://",
       with("'manual'", {{"https", {"'h.example'", "uint32 3128"}}, {"http", {"'p'", "80"}}}),
       "http://h.example:3128"},
      {"web proxy last", with("'manual'", {{"http", {"'proxy.example'", "3128"}}}),
       "http://proxy.example:3128"},
      {"empty host counts as not set",
       with("'manual'", {{"socks", {"''", "1080"}}, {"http", {"'p.example'", "8080"}}}),
       "http://p.example:8080"},
      {"port 0 counts as not set",
       with("'manual'", {{"socks", {"'s.example'", "0"}}, {"https", {"'h.example'", "int32 0"}},
                         {"http", {"'p.example'", "8080"}}}),
       "http://p.example:8080"},
      {"nothing complete", with("'manual'", {{"socks", {"''", "0"}}, {"http", {"''", "0"}}}),
       std::nullopt},
      {"mode none", with("'none'", {{"http", {"'p.example'", "8080"}}}), std::nullopt},
      {"mode auto (a PAC file)", with("'auto'", {{"http", {"'p.example'", "8080"}}}),
       std::nullopt},
      {"mode unreadable", with("manual", {{"http", {"'p.example'", "8080"}}}), std::nullopt},
      {"gsettings failed", FakeGsettings{}, std::nullopt},
      {"an IPv6 address goes in brackets", with("'manual'", {{"http", {"'fd00::5'", "3128"}}}),
       "http://[fd00::5]:3128"},
      {"one already in brackets keeps them", with("'manual'", {{"socks", {"'[::1]'", "1080"}}}),
       "socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_from_gnome(std::cref(c.settings)), c.expected) << c.what;
  }
}

TEST(GnomeProxyTest, AsksNoMoreThanItNeeds) {
  FakeGsettings off;
  off.values[{"org.gnome.system.proxy", "mode"}] = "'none'";
  // The store is passed by reference; questions noted in a copy would leave `asked` empty here.
  EXPECT_EQ(proxy_from_gnome(std::cref(off)), std::nullopt);
  // The mode alone settles the answer, so no host or port may be looked up after it.
  EXPECT_EQ(off.asked, std::vector<std::string>{"org.gnome.system.proxy mode"});
}

// Keys count only inside the [Proxy Settings] group and only with ProxyType=1. Their order in the
// file does not matter: SOCKS comes before https, and https before http, wherever the lines stand.
TEST(KdeProxyTest, ReadsTheManualProxyInEitherForm) {
  // Puts the keys under the group header; the cases about groups write their headers out
  // themselves.
  const auto rc = [](std::string body) { return "[Proxy Settings]\n" + body; };
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"space form", rc("ProxyType=1\nhttpProxy=http://proxy.example 3128\n"),
       "http://proxy.example:3128"},
      {"colon form", rc("ProxyType=1\nhttpsProxy=http://secure.example:8443\n"),
       "http://secure.example:8443"},
      {"SOCKS before the others",
       rc("ProxyType=1\nhttpProxy=http://p 80\nsocksProxy=socks://s.example 1080\n"
          "httpsProxy=http://h 443\n"),
       "socks5://s.example:1080"},
      {"https before http", rc("httpProxy=http://p 80\nhttpsProxy=http://h.example 443\n"
                               "ProxyType=1\n"),
       "http://h.example:443"},
      {"an empty entry is passed over", rc("ProxyType=1\nsocksProxy=\nhttpProxy=http://p.example:80"),
       "http://p.example:80"},
      {"port 0 is passed over", rc("ProxyType=1\nsocksProxy=socks://s 0\nhttpProxy=p.example 81"),
       "http://p.example:81"},
      {"no port at all", rc("ProxyType=1\nhttpProxy=http://p.example\n"), std::nullopt},
      {"trailing slash", rc("ProxyType=1\nhttpProxy=http://p.example:3128/\n"),
       "http://p.example:3128"},
      {"no proxy", rc("ProxyType=0\nhttpProxy=http://p.example 3128\n"), std::nullopt},
      {"PAC file", rc("ProxyType=2\nhttpProxy=http://p.example 3128\n"), std::nullopt},
      {"system variables", rc("ProxyType=4\nhttpProxy=HTTP_PROXY\n"), std::nullopt},
      {"other group",
       "[Other]\nProxyType=1\nhttpProxy=http://p 3128\n[Proxy Settings]\nProxyType=0\n",
       std::nullopt},
      {"keys after another group do not count",
       "[Proxy Settings]\nProxyType=1\n[Cache]\nhttpProxy=http://p.example 3128\n", std::nullopt},
      {"CRLF and comments", "# kde\r\n[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=http://p.example 8\r\n",
       "http://p.example:8"},
      {"IPv6 in the space form", rc("ProxyType=1\nhttpProxy=http://fd00::5 3128\n"),
       "http://[fd00::5]:3128"},
      {"IPv6 in brackets in the colon form", rc("ProxyType=1\nsocksProxy=socks://[::1]:1080\n"),
       "socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_from_kioslaverc(c.content), c.expected) << c.what;
  }
}

// An unknown name gives nothing, not the nearest match: "google-chrome-beta.desktop" does not
// count as chrome, and "firefox" without its ending is no desktop file name. The first case ends
// in a line break, which must not spoil the match.
TEST(DesktopBrowserTest, MapsExactlyTheKnownDesktopFiles) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"firefox.desktop\n", "firefox"},
      {"firefox-esr.desktop", "firefox"},
      {"google-chrome.desktop", "chrome"},
      {"chromium.desktop", "chromium"},
      {"chromium-browser.desktop", "chromium"},
      {"brave-browser.desktop", "brave"},
      {"microsoft-edge.desktop", "edge"},
      {"opera.desktop", "opera"},
      {"vivaldi-stable.desktop", "vivaldi"},
      {"org.mozilla.firefox.desktop", std::nullopt},  // Flatpak
      {"firefox_firefox.desktop", std::nullopt},      // Snap
      {"Firefox.desktop", std::nullopt},
      {"google-chrome-beta.desktop", std::nullopt},
      {"firefox", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(cookie_browser_for_desktop_file(file), expected) << file;
  }
}

}  // namespace
}  // namespace download::desktop
