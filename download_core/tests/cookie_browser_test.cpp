/*
 * Tests how the browser to take cookies from is chosen: from a bundle identifier, a property list
 * of handlers, the KADR_COOKIES_BROWSER variable, the `defaults` program or a desktop file name.
 * Helpers build the documents from the inside out: a handler dictionary, then the list, then the
 * XML around it. The resolver tests use a fake `defaults` script that prints a prepared document
 * and leaves a mark when it runs, so a test can check both the answer and whether the program was
 * asked.
 */
#include "download/cookie_browser.hpp"
#include "download/process.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using namespace std::chrono_literals;

// Takes the root element as raw XML, so a case can supply a root of the wrong type.
std::string plist_document(std::string_view root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(root) + "\n</plist>\n";
}

// One LSHandlers element: a dictionary of string values, keys in the order given.
std::string handler(std::vector<std::pair<std::string, std::string>> strings) {
  std::string out = "<dict>";
  for (const auto& [key, value] : strings) {
    // Nothing is escaped here, so keys and values must not hold XML markup characters. A raw byte
    // such as \xff passes through unchanged, which the case that is not UTF-8 relies on.
    out += "<key>" + key + "</key><string>" + value + "</string>";
  }
  return out + "</dict>";
}

// Builds the kind of entry that can decide the result, provided the scheme is http or https: a
// scheme paired with a handler for all roles.
std::string web(std::string scheme, std::string bundle_id) {
  return handler({{"LSHandlerURLScheme", std::move(scheme)}, {"LSHandlerRoleAll", std::move(bundle_id)}});
}

// Each handler goes in as raw XML, so a case can also put strings or arrays in the list. The
// version key after the array makes the reader cope with a neighbour of another type.
std::string settings(const std::vector<std::string>& handlers) {
  std::string items;
  for (const auto& h : handlers) items += h + "\n";
  return plist_document("<dict>\n<key>LSHandlers</key>\n<array>\n" + items +
                        "</array>\n<key>LSHandlersVersion</key><integer>2</integer>\n</dict>");
}

// Letter case is ignored, but the identifier must match as a whole: "COM.GOOGLE.CHROME" gives
// chrome, while a ".canary" or ".beta" ending, a leading space or the bare word "safari" gives
// nothing.
TEST(CookieBrowserTest, MapsTheEightKnownBundleIdentifiers) {
  struct Case {
    std::string_view bundle_id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"com.apple.safari", "safari"},
      {"com.apple.Safari", "safari"},
      {"com.google.chrome", "chrome"},
      {"COM.GOOGLE.CHROME", "chrome"},
      {"com.brave.Browser", "brave"},
      {"org.mozilla.firefox", "firefox"},
      {"com.vivaldi.Vivaldi", "vivaldi"},
      {"org.chromium.Chromium", "chromium"},
      {"com.microsoft.edgemac", "edge"},
      {"com.operasoftware.Opera", "opera"},
      {"com.microsoft.edgemac.beta", std::nullopt},
      {"com.google.Chrome.canary", std::nullopt},
      {"org.mozilla.firefoxdeveloperedition", std::nullopt},
      {" com.apple.safari", std::nullopt},
      {"", std::nullopt},
      {"safari", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_bundle_id_to_cookie_browser(c.bundle_id), c.name) << c.bundle_id;
  }
}

// Entries are walked in list order, and the first with a web scheme and a string handler for all
// roles settles the answer, even when its browser is unknown. With com.example.browser ahead of
// Safari the result is therefore empty, not "safari".
TEST(CookieBrowserTest, TheFirstWebHandlerDecides) {
  // Has a web scheme but no LSHandlerRoleAll, so it must not end the walk.
  const std::string viewer_only = handler(
      {{"LSHandlerURLScheme", "https"}, {"LSHandlerRoleViewer", "com.apple.safari"}});
  // Has a handler for all roles but no URL scheme, so Safari must not be taken from it.
  const std::string content_type = handler(
      {{"LSHandlerContentType", "public.html"}, {"LSHandlerRoleAll", "com.apple.safari"}});
  // The inner LSHandlerRoleAll, with the value "-", comes before the outer one in the text. A
  // reader that ignored nesting would pick up "-" and miss brave.
  const std::string preferred_versions =
      "<dict><key>LSHandlerPreferredVersions</key><dict><key>LSHandlerRoleAll</key>"
      "<string>-</string></dict><key>LSHandlerRoleAll</key><string>com.brave.browser</string>"
      "<key>LSHandlerURLScheme</key><string>https</string></dict>";
  struct Case {
    const char* what;
    std::string document;
    std::optional<std::string> expected;
  };
  // In the case that is not UTF-8 the first entry alone would give safari, yet the bad byte in the
  // later ftp entry voids the whole document.
  const Case cases[] = {
      {"capitals in the identifier", settings({web("http", "com.Google.Chrome")}), "chrome"},
      {"https counts like http", settings({web("https", "org.mozilla.firefox")}), "firefox"},
      {"other handlers first",
       settings({web("mailto", "com.apple.mail"), content_type, web("https", "com.brave.browser"),
                 web("http", "com.apple.safari")}),
       "brave"},
      {"an unknown browser ends the walk",
       settings({web("http", "com.example.browser"), web("https", "com.apple.safari")}),
       std::nullopt},
      {"a beta channel ends the walk",
       settings({web("https", "com.microsoft.edgemac.beta"), web("http", "com.microsoft.edgemac")}),
       std::nullopt},
      {"an entry without a handler for all roles is passed over",
       settings({viewer_only, web("http", "com.vivaldi.vivaldi")}), "vivaldi"},
      {"a scheme in capitals is passed over",
       settings({web("HTTPS", "com.apple.safari"), web("http", "com.operasoftware.opera")}),
       "opera"},
      {"nested dictionaries do not count", settings({preferred_versions}), "brave"},
      {"elements that are not dictionaries are skipped",
       settings({"<string>http</string>", "<array/>", web("http", "org.chromium.chromium")}),
       "chromium"},
      {"a scheme that is not a string is passed over",
       settings({"<dict><key>LSHandlerURLScheme</key><integer>1</integer>"
                 "<key>LSHandlerRoleAll</key><string>com.apple.safari</string></dict>",
                 web("http", "com.google.chrome")}),
       "chrome"},
      {"a handler that is not a string is passed over",
       settings({"<dict><key>LSHandlerURLScheme</key><string>http</string>"
                 "<key>LSHandlerRoleAll</key><true/></dict>",
                 web("http", "com.google.chrome")}),
       "chrome"},
      {"no web handler", settings({web("mailto", "com.apple.mail"), content_type}), std::nullopt},
      {"empty handler list", settings({}), std::nullopt},
      {"handler list of another type",
       plist_document("<dict><key>LSHandlers</key><dict/></dict>"), std::nullopt},
      {"no handler list", plist_document("<dict><key>Other</key><string>x</string></dict>"),
       std::nullopt},
      {"root not a dictionary",
       plist_document("<array>" + web("http", "com.apple.safari") + "</array>"), std::nullopt},
      {"not a property list", "LSHandlers = ( { LSHandlerURLScheme = http; } );", std::nullopt},
      {"broken XML", settings({web("http", "com.apple.safari")}).substr(0, 200), std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8",
       settings({web("http", "com.apple.safari"), web("ftp", "com.example.\xff")}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_browser_from_launch_services(c.document), c.expected) << c.what;
  }
}

// KADR_COOKIES_BROWSER unset, and a folder for a fake `defaults` as the whole search path.
class CookieResolveTest : public ::testing::Test {
 protected:
  // A fake `defaults` that notes each run and, given exactly the export arguments, prints the
  // contents of the file "settings" and ends with `exit_code`.
  void fake_defaults(const std::string& document, int exit_code = 0, std::string_view extra = "") {
    // The document sits in a file beside the script, so its quotes need no shell escaping.
    kadr_test::write_file(bin_ / "settings", document);
    // The script relies on the shell's own commands, since programs such as cat are not on the
    // search path. `extra` runs after the mark is written but before the arguments are checked, so
    // it can cut the run short. Wrong arguments end with 64. The loop prints only lines that end
    // in a line break, which plist_document provides.
    bin_.add(
        "defaults",
        "#!/bin/sh\n"
        "echo run >> '" + (bin_ / "runs").native() + "'\n" + std::string(extra) +
            "[ $# -eq 3 ] && [ \"$1\" = export ] && "
            "[ \"$2\" = com.apple.LaunchServices/com.apple.launchservices.secure ] && "
            "[ \"$3\" = - ] || exit 64\n"
            "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" +
            (bin_ / "settings").native() + "'\n"
            "exit " + std::to_string(exit_code) + "\n");
  }

  // The script writes this file before anything else, so even a run that fails or hangs is
  // noticed.
  bool defaults_ran() const { return std::filesystem::exists(bin_ / "runs"); }

  kadr_test::FakePrograms bin_;
  // Keeps a value from the surrounding environment out of the tests; a test that needs one sets it
  // with a ScopedEnv of its own.
  ScopedEnv browser_{"KADR_COOKIES_BROWSER", std::nullopt};
};

// A value is trimmed, Unicode spaces such as U+00A0 and U+3000 included, and otherwise kept as
// written: "Firefox" keeps its capital. "none" in any letter case means no browser and does not
// lead on to the system setting.
TEST_F(CookieResolveTest, TheVariableDecidesWithOrWithoutRuntime) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Firefox", "Firefox"},
      {"  chrome:Profile 1\t", "chrome:Profile 1"},
      {"\u00a0safari\u3000", "safari"},
      {"NONE", std::nullopt},
      {"None", std::nullopt},
      {" none ", std::nullopt},
  };
  // Where the resolver would ask `defaults`, a wrong fall-through from "none" would show up as
  // "chrome" as well as by the mark.
  fake_defaults(settings({web("http", "com.google.chrome")}));
  for (const bool has_runtime : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value);
      ScopedEnv browser("KADR_COOKIES_BROWSER", c.value);
      EXPECT_EQ(resolve_cookie_browser(has_runtime), c.expected);
    }
  }
  EXPECT_FALSE(defaults_ran());
}

TEST_F(CookieResolveTest, WithoutRuntimeTheSystemSettingIsNotRead) {
  fake_defaults(settings({web("http", "com.google.chrome")}));
  EXPECT_EQ(resolve_cookie_browser(false), std::nullopt);
  // A value of spaces only gives the same result here as an unset variable: no browser, and no
  // probe.
  ScopedEnv blank("KADR_COOKIES_BROWSER", "   ");
  EXPECT_EQ(resolve_cookie_browser(false), std::nullopt);
  EXPECT_FALSE(defaults_ran());
}

// The macOS probe itself runs anywhere; which probe the resolver asks is the platform's choice.
TEST_F(CookieResolveTest, TheDefaultsProbeReadsTheDefaultBrowser) {
  // The mail handler comes first, so the probe has to walk past it to reach brave.
  fake_defaults(settings({web("mailto", "com.apple.mail"), web("https", "com.brave.Browser")}));
  EXPECT_EQ(cookie_browser_from_defaults(kProbeTimeLimit), "brave");
  EXPECT_TRUE(defaults_ran());
}

TEST_F(CookieResolveTest, AFailedExportMeansNoBrowser) {
  const std::string chrome = settings({web("http", "com.google.chrome")});
  // The script prints a valid Chrome document before it ends with 1, so the exit code alone must
  // void a readable answer.
  fake_defaults(chrome, 1);
  EXPECT_EQ(cookie_browser_from_defaults(kProbeTimeLimit), std::nullopt) << "non-zero exit";

  // `$$` is the script's own process, which therefore dies before it prints the document.
  fake_defaults(chrome, 0, "kill -9 $$\n");
  EXPECT_EQ(cookie_browser_from_defaults(kProbeTimeLimit), std::nullopt) << "ended by a signal";

  // The early exit with 0 keeps the real document from being printed, so only the unreadable
  // output can cause the empty result.
  fake_defaults(chrome, 0, "printf '%s' 'not a plist'; exit 0\n");
  EXPECT_EQ(cookie_browser_from_defaults(kProbeTimeLimit), std::nullopt) << "not a property list";

  // sleep needs its full path because the search path holds only the fakes. The limit of 300 ms
  // has to end the wait long before the 30 seconds are over.
  fake_defaults(chrome, 0, "/bin/sleep 30\n");
  EXPECT_EQ(cookie_browser_from_defaults(300ms), std::nullopt) << "hangs";

  // This comes last because the runs above need the script in place.
  std::filesystem::remove(bin_ / "defaults");
  EXPECT_EQ(cookie_browser_from_defaults(kProbeTimeLimit), std::nullopt) << "not installed";
}

// Names are compared whole and with letter case, apart from a line break at the end. Different
// files may lead to one browser, as both Chromium names do.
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
}  // namespace download
