// kadron-cli on a Linux desktop: the download folder, proxy, default browser and temporary folder
// come from the desktop's own settings, and each decision shows in the diagnostic lines.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "download/process.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using download::run_captured;
using kadr_test::ScopedEnv;

// Fakes each desktop source in turn, runs the real program once, then checks both the saved path
// and the line each decision leaves on standard error.
TEST(LinuxDesktopCliTest, EachDesktopDecisionShowsInTheDiagnosticLines) {
  kadr_test::CleanEnvironment env;
  const fs::path home = env.home();
  fs::create_directories(home / ".config");
  kadr_test::write_file(home / ".config" / "user-dirs.dirs",
                        "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  // Arguments two and three, the schema and the key, pick the answer. Strings come back in single
  // quotes and the port bare, so the proxy line expected below also shows the quotes being
  // stripped. Any other key fails with status 1.
  env.programs().add("gsettings",
                     "#!/bin/sh\ncase \"$2 $3\" in\n"
                     "'org.gnome.system.proxy mode') echo \"'manual'\" ;;\n"
                     "'org.gnome.system.proxy.http host') echo \"'proxy.example'\" ;;\n"
                     "'org.gnome.system.proxy.http port') echo 3128 ;;\n"
                     "*) exit 1 ;;\nesac\n");
  // Answers the same whatever it is asked; the cookies line must name firefox without the .desktop
  // suffix.
  env.programs().add("xdg-settings", "#!/bin/sh\necho firefox.desktop\n");
  // The default per-user temporary folder, not the clean environment's own.
  ScopedEnv env_tmp("TMPDIR", std::nullopt);
  ScopedEnv env_desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv env_runtime("KADR_JS_RUNTIME", "deno");
  ScopedEnv actions("FAKE_ACTIONS", "file clip.mp4 x\nexit 0");

  const auto run =
      run_captured(KADR_CLI_PATH, {"https://video.example/1"}, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 0) << run->stderr_text;
  // An exact match, so a diagnostic line straying onto standard output would fail here.
  EXPECT_EQ(run->stdout_text, (home / "Загрузки" / "clip.mp4").native() + "\n");
  // The child runs under the test's own user id: for 1000 this is /tmp/kadron-1000.
  const std::string temp_dir = "/tmp/kadron-" + std::to_string(::getuid());
  // The explicit std::string wrappers give the braced list a single element type, which bare
  // literals beside the concatenated first entry would not.
  for (const std::string& expected :
       {"[stdout] [binary] using embedded yt-dlp " + temp_dir + "/kadr-yt-dlp\n",
        std::string("[stdout] [network] using proxy http://proxy.example:3128\n"),
        std::string("[stdout] [auth] using browser cookies from firefox\n"),
        std::string("[stdout] [runtime] using JavaScript runtime deno\n")}) {
    EXPECT_NE(run->stderr_text.find(expected), std::string::npos)
        << expected << " in:\n" << run->stderr_text;
  }
}

}  // namespace
