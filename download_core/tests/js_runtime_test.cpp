/*
 * Tries the search for a JavaScript runtime on shell scripts that stand in for Deno and Node.js.
 * Plain text goes through the version parser first; then a program's printed version is compared
 * with a minimum, and at last a runtime is chosen from KADR_JS_RUNTIME, the search path and the
 * folders after it. The fixture's scripts append their names to one file, so a test can tell which
 * programs ran and in what order. That file grows through a whole test, so a test that compares it
 * per case has to delete it in between.
 */
#include "download/js_runtime.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/scoped_env.hpp"

namespace download {
namespace {

using kadr_test::ScopedEnv;
using kadr_test::printf_escaped;
using namespace std::chrono_literals;

// A folder of fake programs as the whole search path (a real Deno or Node.js stays out of sight),
// and KADR_JS_RUNTIME unset.
class JsRuntimeTest : public ::testing::Test {
 protected:
  // A fake program that notes each run in "runs" and, given exactly "--version", prints `out` and
  // `err` on the two streams and ends with `exit_code`.
  void fake(const std::string& name, std::string_view out, std::string_view err = "",
            int exit_code = 0, std::string_view extra = "") {
    // The run is noted before anything else, so a script that `extra` kills or delays has still
    // left its name. A call with other arguments ends with 64 and prints nothing. The commands
    // used here are built into the shell, which matters because the search path holds no system
    // folders.
    bin_.add(name, "#!/bin/sh\n"
                   "echo " + name + " >> '" + (bin_ / "runs").native() + "'\n" +
                       std::string(extra) +
                       "[ $# -eq 1 ] && [ \"$1\" = --version ] || exit 64\n"
                       "printf '" + printf_escaped(out) + "'\n"
                       "printf '" + printf_escaped(err) + "' >&2\n"
                       "exit " + std::to_string(exit_code) + "\n");
  }

  // The file appears with the first run, so a missing file means that nothing was started.
  std::string runs() const {
    const auto file = bin_ / "runs";
    return std::filesystem::exists(file) ? kadr_test::read_file(file) : "";
  }

  kadr_test::FakePrograms bin_;
  // A value inherited from the developer's environment would decide the answer before any fake
  // program was asked.
  ScopedEnv runtime_{"KADR_JS_RUNTIME", std::nullopt};
};

// At least two runs of digits are needed and a missing third counts as 0: "2.3" gives 2.3.0, but
// "22" gives nothing. What stands between the runs does not matter, so "node 22 arm64" reads as
// 22.64.0. A number too large for 64 bits spoils the result only among the first three.
TEST(VersionTest, ReadsTheFirstThreeRunsOfDigits) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  const Case cases[] = {
      {"v22.0.0\n", Version{22, 0, 0}},
      {"deno 2.3.0 (stable, release, aarch64-apple-darwin)\nv8 13.5\ntypescript 5.8.3\n",
       Version{2, 3, 0}},
      {"2.3", Version{2, 3, 0}},
      {"2.3\n", Version{2, 3, 0}},
      {"2.3.0-rc.1", Version{2, 3, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"deno 2\nv8 13.5", Version{2, 8, 13}},  // missing places are taken from what follows
      {"node 22 arm64", Version{22, 64, 0}},
      {"v007.010.001", Version{7, 10, 1}},
      {"18446744073709551615.1", Version{18446744073709551615ULL, 1, 0}},
      {"1.2.3.99999999999999999999999", Version{1, 2, 3}},  // pieces after the third are ignored
      {"22", std::nullopt},
      {"v22\n", std::nullopt},
      {"", std::nullopt},
      {"no version here", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},  // does not fit in 64 bits
      {"1.2.99999999999999999999999", std::nullopt},
      {"\u0662.\u0663.\u0660", std::nullopt},    // only ASCII digits count
      {"2\u0663\u0663", std::nullopt},
      {"v2.3.0 \xff", std::nullopt},              // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_output(c.text), c.expected) << c.text;
}

// Major, minor and patch are compared in that order, so 3.0.0 passes a minimum of 2.3.0 and
// 1.99.99 does not.
TEST_F(JsRuntimeTest, ComparesThePrintedVersionWithTheMinimum) {
  struct Case {
    const char* what;
    std::string out, err;
    int exit_code;
    Version minimum;
    bool expected;
  };
  // The error stream counts only when standard output is empty; a lone line feed there is already
  // output, and the version on the other stream is then ignored. "22" fails against 22.0.0 because
  // a single number is not read as a version at all.
  const Case cases[] = {
      {"equal", "deno 2.3.0 (stable)\nv8 13.5\n", "", 0, {2, 3, 0}, true},
      {"older patch level", "deno 2.2.12\n", "", 0, {2, 3, 0}, false},
      {"newer minor", "2.4.0\n", "", 0, {2, 3, 0}, true},
      {"newer major, older minor", "3.0.0\n", "", 0, {2, 3, 0}, true},
      {"older major, newer minor", "1.99.99\n", "", 0, {2, 3, 0}, false},
      {"newer patch", "2.3.1\n", "", 0, {2, 3, 0}, true},
      {"leading v", "v22.0.0\n", "", 0, {22, 0, 0}, true},
      {"older with leading v", "v21.7.3\n", "", 0, {22, 0, 0}, false},
      {"a single number", "22\n", "", 0, {22, 0, 0}, false},
      {"no patch level", "2.3\n", "", 0, {2, 3, 0}, true},
      {"version on the error stream only", "", "v22.1.0\n", 0, {22, 0, 0}, true},
      {"output without version wins over the error stream", "\n", "v22.1.0\n", 0, {22, 0, 0},
       false},
      {"non-zero exit", "v22.1.0\n", "", 1, {22, 0, 0}, false},
      {"not UTF-8", "v22.1.0 \xff\n", "", 0, {22, 0, 0}, false},
      {"error stream not UTF-8 is not looked at", "v22.1.0\n", "\xff", 0, {22, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake("probe", c.out, c.err, c.exit_code);
    EXPECT_EQ(command_version_at_least("probe", c.minimum), c.expected);
  }
}

// The minimum 0.0.0 would accept whatever version could be read, so a false result here can only
// come from the program's failure to answer.
TEST_F(JsRuntimeTest, ProgramsThatCannotAnswer) {
  EXPECT_FALSE(command_version_at_least("kadr-no-such-program", {0, 0, 0}));

  // The script kills itself before its printf, so the version in `out` is never printed.
  fake("killed", "v22.1.0\n", "", 0, "kill -9 $$\n");
  EXPECT_FALSE(command_version_at_least("killed", {0, 0, 0}));

  // The sleep needs its full path because the search path holds only the fake programs. It
  // outlasts the 300 ms limit by far.
  fake("hangs", "v22.1.0\n", "", 0, "/bin/sleep 30\n");
  EXPECT_FALSE(command_version_at_least("hangs", {0, 0, 0}, 300ms));
}

TEST_F(JsRuntimeTest, TheVariableDecidesWithoutRunningAnything) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  // Surrounding white space goes, Unicode spaces such as U+3000 and U+00A0 included, while the
  // case of the rest stays. "none" in any of these spellings means no runtime, even with two good
  // ones installed.
  const Case cases[] = {
      {"node", "node"},
      {"  deno:/opt/deno/bin/deno\t", "deno:/opt/deno/bin/deno"},
      {"\u3000Node\u00a0", "Node"},
      {"None", std::nullopt},
      {" NONE ", std::nullopt},
      {"none", std::nullopt},
  };
  fake("deno", "deno 2.3.0\n");
  fake("node", "v22.0.0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv runtime("KADR_JS_RUNTIME", c.value);
    EXPECT_EQ(resolve_js_runtime(), c.expected);
  }
  // Runs add up over the loop, so this one check covers all the values.
  EXPECT_EQ(runs(), "");
}

TEST_F(JsRuntimeTest, DetectsDenoThenNode) {
  struct Case {
    const char* what;
    std::optional<std::string> deno, node;  // printed versions; absent: not installed
    std::optional<std::string> expected;
    std::string runs;
  };
  // The cases put the limits at Deno 2.3.0 and Node.js 22.0.0. Node.js is asked only when Deno is
  // absent or too old, which the expected runs show.
  const Case cases[] = {
      {"new Deno", "deno 2.3.0 (stable)\n", "v22.0.0\n", "deno", "deno\n"},
      {"old Deno, new Node.js", "deno 2.2.12\n", "v22.0.0\n", "node", "deno\nnode\n"},
      {"no Deno", std::nullopt, "v23.11.1\n", "node", "node\n"},
      {"both too old", "deno 1.46.3\n", "v21.7.3\n", std::nullopt, "deno\nnode\n"},
      {"neither installed", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the previous case would count as installed or as run. Removing a file that does
    // not exist is no error, so the first pass needs no special treatment.
    std::filesystem::remove(bin_ / "runs");
    std::filesystem::remove(bin_ / "deno");
    std::filesystem::remove(bin_ / "node");
    if (c.deno) fake("deno", *c.deno);
    if (c.node) fake("node", *c.node);
    EXPECT_EQ(resolve_js_runtime(), c.expected);
    EXPECT_EQ(runs(), c.runs);
  }
}

// An application started from a Mac's Finder has launchd's PATH, without the folders where Mac
// users install Deno and Node.js: those are searched after PATH, and a runtime found there is
// named with its path. Catches a runtime the Finder's start never finds, a runtime of the search
// path passed over for one found later, and Node.js preferred to a Deno found after the path.
TEST_F(JsRuntimeTest, AfterTheSearchPathTheFoldersOfAMacsPackageManagers) {
  kadr_test::TempDir homebrew;
  kadr_test::TempDir local;
  // Unlike the fixture's scripts, these print their version whatever the arguments and leave no
  // note of the run.
  const auto place = [](const kadr_test::TempDir& folder, const std::string& name, const std::string& printed) {
    kadr_test::write_script(folder / name, "#!/bin/sh\nprintf '" + printf_escaped(printed) + "'\n");
  };
  struct Case {
    const char* what;
    std::function<void()> install;
    std::optional<std::string> expected;
  };
  const auto path_of = [](const kadr_test::TempDir& folder, const char* name) {
    return (folder / name).native();
  };
  // A runtime on the search path is named bare, one found later as "deno:" or "node:" with its
  // path. Place decides, not age: Deno 2.3.0 on the path wins over 2.5.0 after it.
  const Case cases[] = {
      {"nothing anywhere", [] {}, std::nullopt},
      {"Deno in the first folder", [&] { place(homebrew, "deno", "deno 2.5.0\n"); },
       "deno:" + path_of(homebrew, "deno")},
      {"Node.js in the second folder", [&] { place(local, "node", "v22.1.0\n"); },
       "node:" + path_of(local, "node")},
      {"Deno on the search path comes first", [&] {
         place(homebrew, "deno", "deno 2.5.0\n");
         fake("deno", "deno 2.3.0\n");
       },
       "deno"},
      {"a Deno after the path before a Node.js on it", [&] {
         place(local, "deno", "deno 2.4.0\n");
         fake("node", "v22.0.0\n");
       },
       "deno:" + path_of(local, "deno")},
      {"too old after the path", [&] { place(homebrew, "deno", "deno 2.2.0\n"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto* folder : {&homebrew, &local}) {
      std::filesystem::remove(*folder / "deno");
      std::filesystem::remove(*folder / "node");
    }
    std::filesystem::remove(bin_ / "deno");
    std::filesystem::remove(bin_ / "node");
    c.install();
    EXPECT_EQ(resolve_js_runtime(2s, {homebrew.path(), local.path()}), c.expected);
  }
}

// Which folders follow PATH on a Mac: only launchd's own search path (or none) lacks them; a PATH
// the user set is theirs.
TEST(MacProgramFoldersTest, OnlyLaunchdsSearchPathIsExtended) {
  // The vectors are compared with their order, so the Homebrew folder has to come first.
  const std::vector<std::filesystem::path> both = {"/opt/homebrew/bin", "/usr/local/bin"};
  EXPECT_EQ(mac_program_folders_for(std::string(kLaunchdSearchPath)), both);
  EXPECT_EQ(mac_program_folders_for(std::nullopt), both);
  EXPECT_EQ(mac_program_folders_for(std::string()), both);
  EXPECT_TRUE(mac_program_folders_for("/opt/homebrew/bin:/usr/bin:/bin").empty());
  EXPECT_TRUE(mac_program_folders_for("/usr/bin:/bin").empty());
}

TEST_F(JsRuntimeTest, BlankOrUnreadableVariableRunsTheDetection) {
  fake("deno", "deno 2.5.0\n");
  // A value that is blank after trimming, or not UTF-8, counts as if the variable were unset.
  for (const char* value : {"", "   ", "\xff\xfe"}) {
    ScopedEnv runtime("KADR_JS_RUNTIME", value);
    EXPECT_EQ(resolve_js_runtime(), "deno");
  }
  // One line for each value: the detection starts the program anew on each call and keeps no
  // earlier answer.
  EXPECT_EQ(runs(), "deno\ndeno\ndeno\n");
}

}  // namespace
}  // namespace download
