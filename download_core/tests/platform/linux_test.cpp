// What Кадрон reads of a Linux desktop: the XDG download folder, the GNOME and KDE proxy settings,
// the default browser, and the per-user temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "download/cookie_browser.hpp"
#include "download/environment_variables.hpp"
#include "download/download_folder.hpp"
#include "download/provisioning.hpp"
#include "download/proxy.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

namespace fs = std::filesystem;
using kadr_test::ScopedEnv;
using kadr_test::TempDir;
using namespace std::chrono_literals;

// A home of its own, no configuration folder variable, no desktop named, no proxy or cookie
// variable, and a search path that holds only the fakes a test writes.
class LinuxDesktopTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so HOME and the fakes' folder are already in place
  // when each listed variable is unset.
  LinuxDesktopTest() {
    for (const std::string_view name : kEnvironmentVariables) {
      env_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }
  }
  // Guards go newest first, because a test may set one variable several times and std::vector does
  // not promise the order in which it destroys its elements.
  ~LinuxDesktopTest() override {
    while (!env_.empty()) env_.pop_back();
  }

  // Stacks a further guard instead of replacing an earlier one; it lasts until the test ends.
  // std::nullopt unsets the variable.
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // A fake program that notes its arguments in <bin>/<name>.args and runs `body`.
  void fake(const std::string& name, const std::string& body) {
    // The note is appended before `body` runs, so a fake that fails or hangs is still recorded.
    // Each call adds one line with its arguments joined by spaces: `gsettings get a b` gives "get
    // a b". The path stands in single quotes and so must hold none itself.
    bin_.add(name, "#!/bin/sh\necho \"$*\" >> '" + (bin_ / (name + ".args")).native() + "'\n" +
                       body + "\n");
  }
  // A fake that was never started has no .args file and gives the empty string; a call without
  // arguments would still give a newline.
  std::string calls(const std::string& name) const {
    return fs::exists(bin_ / (name + ".args")) ? kadr_test::read_file(bin_ / (name + ".args"))
                                               : std::string();
  }

  // A `gsettings` that answers `get SCHEMA KEY` from a table of shell case patterns.
  void fake_gsettings(const std::string& cases) {
    // Schema and key are matched as one word with a space between them, hence the quoted patterns
    // in the tests. The first match wins, so a `*)` in `cases` takes every key before the failing
    // default is reached.
    fake("gsettings", "[ \"$1\" = get ] || exit 64\ncase \"$2 $3\" in\n" + cases +
                          "\n*) exit 1 ;;\nesac");
  }

  // Must stay above home_env_, whose initializer reads its path; members are built in the order
  // they are declared.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().native()};
  kadr_test::FakePrograms bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(LinuxDesktopTest, TheDownloadFolderComesFromUserDirs) {
  const fs::path config = home_ / ".config";
  fs::create_directories(config);
  EXPECT_EQ(resolve_download_dir(), home_ / "Downloads") << "no user-dirs.dirs";

  // $HOME stands in the file as text and is expected to come back as this test's home, with the
  // non-ASCII name intact.
  kadr_test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  EXPECT_EQ(resolve_download_dir(), home_ / "Загрузки");

  kadr_test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(resolve_download_dir(), home_ / "Downloads") << "home itself";

  // XDG_CONFIG_HOME moves the file; a relative XDG_CONFIG_HOME does not count.
  TempDir elsewhere;
  // The test does not create /srv/video: an absolute entry is expected back as written.
  kadr_test::write_file(elsewhere / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/video\"\n");
  set("XDG_CONFIG_HOME", elsewhere.path().native());
  EXPECT_EQ(resolve_download_dir(), "/srv/video");
  set("XDG_CONFIG_HOME", "relative/config");
  // ~/.config/user-dirs.dirs still names home itself from the step above, so falling back to it
  // gives Downloads too.
  EXPECT_EQ(resolve_download_dir(), home_ / "Downloads");

  // A file that cannot be read (here a folder in its place) is as good as none.
  set("XDG_CONFIG_HOME", std::nullopt);
  // The file has to go first, since a folder cannot be made over it. A folder fails to read even
  // for root, whom mode bits would not stop.
  fs::remove(config / "user-dirs.dirs");
  fs::create_directory(config / "user-dirs.dirs");
  EXPECT_EQ(resolve_download_dir(), home_ / "Downloads");
}

TEST_F(LinuxDesktopTest, TheGnomeProxyIsUsedWhenNoVariableGivesOne) {
  // The answers are in the form gsettings prints: strings in single quotes, and a number that may
  // carry its type, as in `uint32 3128`. Quotes and type must both be gone from the resulting URL.
  fake_gsettings(
      "'org.gnome.system.proxy mode') echo \"'manual'\" ;;\n"
      "'org.gnome.system.proxy.socks host') echo \"''\" ;;\n"
      "'org.gnome.system.proxy.socks port') echo 0 ;;\n"
      "'org.gnome.system.proxy.https host') echo \"'proxy.example'\" ;;\n"
      "'org.gnome.system.proxy.https port') echo 'uint32 3128' ;;");
  EXPECT_EQ(resolve_proxy_url(), "http://proxy.example:3128");
  // The whole log is compared, so the order counts as well: the empty SOCKS host means its port is
  // not asked for, and HTTPS comes next.
  EXPECT_EQ(calls("gsettings"),
            "get org.gnome.system.proxy mode\n"
            "get org.gnome.system.proxy.socks host\n"
            "get org.gnome.system.proxy.https host\n"
            "get org.gnome.system.proxy.https port\n");

  // The log only grows, so it is removed to let the check below see later calls alone.
  fs::remove(bin_ / "gsettings.args");
  set("https_proxy", "http://from.variable:1");
  EXPECT_EQ(resolve_proxy_url(), "http://from.variable:1");
  EXPECT_EQ(calls("gsettings"), "") << "a variable decides without asking the desktop";
}

TEST_F(LinuxDesktopTest, NoGnomeProxyWhenTheSettingsSayNoneOrCannotBeRead) {
  fake_gsettings("'org.gnome.system.proxy mode') echo \"'auto'\" ;;");
  EXPECT_EQ(resolve_proxy_url(), std::nullopt);

  // 'manual' is printed but the exit status is 1, and no host key is answered either.
  fake_gsettings("'org.gnome.system.proxy mode') echo \"'manual'\"; exit 1 ;;");
  EXPECT_EQ(resolve_proxy_url(), std::nullopt);

  fs::remove(bin_ / "gsettings");
  EXPECT_EQ(resolve_proxy_url(), std::nullopt) << "gsettings not installed";
}

TEST_F(LinuxDesktopTest, AHangingGsettingsIsGivenUp) {
  // `exec` turns the shell into the sleep, so ending that one process ends the wait; a child could
  // live on with the output open. /bin/sleep needs its full path because the search path holds
  // only fakes.
  fake_gsettings("*) exec /bin/sleep 30 ;;");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_proxy_url(300ms), std::nullopt);
  // 10 s lies far above the 300 ms limit, to spare slow machines, and far below the 30 s sleep, so
  // waiting for the program to finish fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(LinuxDesktopTest, OnKdeTheKioslavercProxyIsUsed) {
  // Answers every key, so asking GNOME by mistake would leave a trace in the log.
  fake_gsettings("*) echo \"'manual'\" ;;");
  set("XDG_CURRENT_DESKTOP", "KDE");
  fs::create_directories(home_ / ".config");
  // kioslaverc separates host and port by a space here; the URL must have a colon.
  kadr_test::write_file(home_ / ".config" / "kioslaverc",
                        "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde.example 8080\n");
  EXPECT_EQ(resolve_proxy_url(), "http://kde.example:8080");
  EXPECT_EQ(calls("gsettings"), "") << "KDE keeps its own settings";

  set("XDG_CURRENT_DESKTOP", "ubuntu:KDE");
  TempDir config;
  kadr_test::write_file(config / "kioslaverc",
                        "[Proxy Settings]\nProxyType=1\nsocksProxy=socks://s.example:1080\n");
  set("XDG_CONFIG_HOME", config.path().native());
  EXPECT_EQ(resolve_proxy_url(), "socks5://s.example:1080");

  // ~/.config/kioslaverc and the fake gsettings are both still there, and neither may step in.
  fs::remove(config / "kioslaverc");
  EXPECT_EQ(resolve_proxy_url(), std::nullopt) << "no kioslaverc";
}

TEST_F(LinuxDesktopTest, TheDefaultBrowserComesFromXdgSettings) {
  fake("xdg-settings", "[ \"$*\" = 'get default-web-browser' ] || exit 64\necho firefox.desktop");
  EXPECT_EQ(resolve_cookie_browser(true), "firefox");
  for (const char* value : {"", "  ", "\xff"}) {  // blank or unreadable: as if unset
    ScopedEnv browser("KADR_COOKIES_BROWSER", value);
    EXPECT_EQ(resolve_cookie_browser(true), "firefox") << value;
  }
  {
    ScopedEnv browser("KADR_COOKIES_BROWSER", "chrome");
    EXPECT_EQ(resolve_cookie_browser(true), "chrome");
  }

  fs::remove(bin_ / "xdg-settings.args");
  EXPECT_EQ(resolve_cookie_browser(false), std::nullopt);
  EXPECT_EQ(calls("xdg-settings"), "") << "without a runtime the setting is not read";

  // The name contains "firefox", so a mere substring match would fail here.
  fake("xdg-settings", "echo org.mozilla.firefox.desktop");
  EXPECT_EQ(resolve_cookie_browser(true), std::nullopt) << "Flatpak build";
  // A usable name is printed, yet the failed exit must outweigh it.
  fake("xdg-settings", "echo firefox.desktop; exit 1");
  EXPECT_EQ(resolve_cookie_browser(true), std::nullopt) << "failed";
  fake("xdg-settings", "exec /bin/sleep 30");
  EXPECT_EQ(resolve_cookie_browser(true, 300ms), std::nullopt) << "hangs";
}

TEST(PrivateFolderTest, AnAbsentFolderIsMadeWithMode0700AndKept) {
  TempDir base;
  const fs::path folder = base / "kadron-test";
  ASSERT_TRUE(ensure_private_folder(folder).has_value()) << "absent: made";
  struct stat status {};
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_private_folder(folder).has_value()) << "present and ours";
}

// Whatever stands at the name and is not a folder of ours that nobody else may enter is refused,
// each kind with its own reason, and left as it was.
TEST(PrivateFolderTest, EveryOtherKindAndModeIsRefusedWithItsReason) {
  // `make` puts something at `at`, with `base` for anything needed beside it; `reason` is what
  // follows the path and ": " in the error.
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& base)> make;
    const char* reason;
    bool needs_root = false;
  };
  // The mode is set by chmod because the umask would cut the one given at creation. ASSERT_EQ
  // leaves only the lambda when it fails, not the test.
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& at, const fs::path&) {
      fs::create_directory(at);
      ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    };
  };
  // Each mode row sets bits for the group or for others, not both, so the reason is unambiguous:
  // 0705 & 070 is 0, while 0705 & 007 is 05.
  const Case cases[] = {
      {"0750: its group may enter", folder_with_mode(0750), "is open to its group"},
      {"0770", folder_with_mode(0770), "is open to its group"},
      {"0705: others may enter", folder_with_mode(0705), "is open to other users"},
      {"0701: others may pass through", folder_with_mode(0701), "is open to other users"},
      {"0702", folder_with_mode(0702), "is open to other users"},
      {"a 0600 file",
       [](const fs::path& at, const fs::path&) {
         // 0600 gives nothing to group or others, which leaves the type as the only ground for
         // refusal.
         kadr_test::write_file(at, "");
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
       },
       "is not a folder"},
      {"a link to a private folder of ours",
       [](const fs::path& at, const fs::path& base) {
         // The target would pass on its own, so the refusal must come from the link.
         fs::create_directory(base / "real");
         ASSERT_EQ(::chmod((base / "real").c_str(), 0700), 0);
         fs::create_directory_symlink(base / "real", at);
       },
       "is a symbolic link"},
      {"a 0700 folder of another user",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ASSERT_EQ(::chmod(at.c_str(), 0700), 0);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    // A new base for each case keeps the name free for what `make` puts there.
    TempDir base;
    const fs::path at = base / "kadron-test";
    c.make(at, base.path());
    struct stat before {};
    // lstat describes a link itself, not its target, and fails here if `make` left nothing behind.
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    const auto refused = ensure_private_folder(at);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), at.native() + ": " + c.reason);
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    // st_mode covers type and permissions, and the inode number shows that the same object still
    // stands there.
    EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// Works in the real /tmp, where the folder may remain from earlier runs; user id 1000 gives
// /tmp/kadron-1000. An empty TMPDIR must count as unset.
TEST(TempDirTest, WithoutTmpdirItIsAPrivateFolderInTmp) {
  const fs::path expected = "/tmp/kadron-" + std::to_string(::getuid());
  for (const auto& tmpdir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("TMPDIR", tmpdir);
    EXPECT_EQ(user_temp_dir(), expected);
  }
  struct stat status {};
  ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // 077 keeps the bits of group and others: 0700 & 077 is 0, 0750 & 077 is 050.
  EXPECT_EQ(status.st_mode & 077, 0u);
}

}  // namespace
}  // namespace download
