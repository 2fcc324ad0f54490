// kadron-cli as a user runs it, built with the fake downloader in place of yt-dlp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/process.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/link_rule_cases.hpp"
#include "kadr_test/processes.hpp"
#include "kadr_test/terminal.hpp"

namespace {

using download::run_captured;
using kadr_test::ScopedEnv;

class CliTest : public testing::Test {
 protected:
  kadr_test::CleanEnvironment env_;
  ScopedEnv env_runtime_{"KADR_JS_RUNTIME", "none"};
  ScopedEnv env_args_{"FAKE_ARGS_FILE", (env_.tmp() / "args").native()};
};

TEST_F(CliTest, UsageWithoutExactlyOneLink) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a", "b"}, {""}, {"  \t "}}) {
    const auto run = run_captured(KADR_CLI_PATH, args, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status.code(), 2);
    EXPECT_EQ(run->stdout_text, "");
    EXPECT_NE(run->stderr_text.find("kadron-cli ССЫЛКА"), std::string::npos);
  }
}

TEST_F(CliTest, SuccessPrintsOnlyTheSavedPathOnStandardOutput) {
  ScopedEnv actions("FAKE_ACTIONS",
                    "out [info] hello\nerr WARNING: careful\nout 512|1024|NA|NA|NA|2\n"
                    "file clip.mp4 x\nexit 101");
  const auto run = run_captured(KADR_CLI_PATH, {"  https://video.example/1  "}, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 0);
  EXPECT_EQ(run->stdout_text, (env_.home() / "Downloads/clip.mp4").native() + "\n");
  const std::string& err = run->stderr_text;
  for (const char* expected :
       {"Запуск yt-dlp…\n", "Получение информации о видео…\n", "[stdout] [info] hello\n",
        "[stderr] WARNING: careful\n", "Загрузка…\n",
        "[progress] 50.00% eta=2.0s speed=256B/s\n", "Завершение…\n",
        "[stdout] [network] impersonating chrome\n"}) {
    EXPECT_NE(err.find(expected), std::string::npos) << expected << " in:\n" << err;
  }
  // The link reaches the downloader trimmed, as the window hands it over.
  std::ifstream args((env_.tmp() / "args").native());
  std::string last, line;
  while (std::getline(args, line)) last = line;
  EXPECT_EQ(last, "https://video.example/1");
}

// The link rule of `kadron LINK`, here too (the window's half of the table is in
// single_instance_test): what the downloader gets, or a refusal with status 2 before it starts.
TEST_F(CliTest, AGivenLinkIsTakenAsTheWindowTakesIt) {
  ScopedEnv actions("FAKE_ACTIONS", "file clip.mp4 x\nexit 0");
  for (const auto& c : kadr_test::given_link_cases()) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(env_.tmp() / "args");
    const auto run = run_captured(KADR_CLI_PATH, {c.argument}, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    if (c.taken) {
      EXPECT_EQ(run->status.code(), 0) << run->stderr_text;
      std::ifstream args((env_.tmp() / "args").native());
      std::string last, line;
      while (std::getline(args, line)) last = line;
      EXPECT_EQ(last, *c.taken);
      continue;
    }
    EXPECT_EQ(run->status.code(), 2);
    EXPECT_EQ(run->stdout_text, "");
    EXPECT_NE(run->stderr_text.find(c.too_long ? "Ссылка слишком длинная: больше 64 КБ"
                                               : "kadron-cli ССЫЛКА"),
              std::string::npos)
        << run->stderr_text;
    EXPECT_FALSE(std::filesystem::exists(env_.tmp() / "args")) << "the downloader was started";
  }
}

// When the usual private folder's name is held by someone else, each run works in a folder of its
// own with a full copy of the downloader in it: the run removes it when it ends, whichever way.
// Catches: a 38 MB folder left behind by every run.
TEST_F(CliTest, AFolderMadeForOneRunGoesWithIt) {
  const auto usual = kadr_test::private_temp_in(env_.tmp());
  kadr_test::write_file(usual, "held by someone else");
  for (const char* actions : {"file clip.mp4 x\nexit 0", "err ERROR: gone\nexit 1"}) {
    SCOPED_TRACE(actions);
    ScopedEnv env_actions("FAKE_ACTIONS", actions);
    const auto run = run_captured(KADR_CLI_PATH, {"https://video.example/9"},
                                  std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    EXPECT_NE(run->stderr_text.find("[binary] temporary folder " + usual.native()),
              std::string::npos)
        << run->stderr_text;
    for (const auto& entry : std::filesystem::directory_iterator(env_.tmp())) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(usual.filename().native() + "."))
          << entry.path() << " was left behind";
    }
  }
}

TEST_F(CliTest, FailurePrintsTheMessageAndExitsWithOne) {
  ScopedEnv actions("FAKE_ACTIONS", "err ERROR: HTTP Error 404: Not Found\nexit 1");
  const auto run = run_captured(KADR_CLI_PATH, {"https://video.example/2"}, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 1);
  EXPECT_EQ(run->stdout_text, "");
  EXPECT_NE(run->stderr_text.find("Сервер вернул HTTP 404 Not Found"), std::string::npos);
}

TEST_F(CliTest, AnExplainedFailurePointsAtTheDownloaderLinesAboveIt) {
  ScopedEnv actions("FAKE_ACTIONS", "err ERROR: HTTP Error 403: Forbidden\nexit 1");
  const auto run = run_captured(KADR_CLI_PATH, {"https://video.example/4"}, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 1);
  const std::string& err = run->stderr_text;
  const std::string failure =
      "Сервер отказал в доступе (HTTP 403). Обычно это означает, что нужны cookies, авторизация в "
      "браузере или другой сетевой маршрут.\n\nКод yt-dlp: 1. Подробности — в строках выше.\n";
  ASSERT_TRUE(err.ends_with(failure)) << err;
  EXPECT_NE(err.find("[stderr] ERROR: HTTP Error 403: Forbidden\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("меню"), std::string::npos) << err;
}

TEST_F(CliTest, EachStopSignalCancelsTheDownloadAndExitsWith130) {
  ScopedEnv actions("FAKE_ACTIONS", "pid\nout started\nsleep 60");
  ScopedEnv pid_file("FAKE_PID_FILE", (env_.tmp() / "pid").native());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(env_.tmp() / "pid");
    auto child = download::Child::spawn(KADR_CLI_PATH, {"https://video.example/3"},
                                        {download::StdinMode::Empty, download::OutputMode::Discard,
                                         download::OutputMode::Pipe});
    ASSERT_TRUE(child.has_value());
    const pid_t downloader = kadr_test::wait_for_number(env_.tmp() / "pid");
    ASSERT_GT(downloader, 0);
    ::kill(child->pid(), signal);
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (download::ExitStatus{false, 130}));
    // The downloader went with it.
    EXPECT_TRUE(kadr_test::ends_eventually(downloader));
  }
}

// Killed outright, we cannot stop the download ourselves: the downloader's group must not go on
// without us. Here the downloader is silent (as in a stalled download), so no broken pipe would
// end it, and its helper holds both pipes for far longer than the guard of the test.
TEST_F(CliTest, KilledOutrightTheDownloaderAndItsHelpersGoToo) {
  ScopedEnv actions("FAKE_ACTIONS", "grandchild\nout started\nsleep 600");
  ScopedEnv pid_file("FAKE_PID_FILE", (env_.tmp() / "pid").native());
  auto child = download::Child::spawn(KADR_CLI_PATH, {"https://video.example/4"},
                                      {download::StdinMode::Empty, download::OutputMode::Discard,
                                       download::OutputMode::Discard});
  ASSERT_TRUE(child.has_value());
  const pid_t helper = kadr_test::wait_for_number(env_.tmp() / "pid");
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_EQ(kadr_test::wait_guarded(*child), (download::ExitStatus{true, SIGKILL}));
  const bool gone = kadr_test::ends_eventually(helper);
  EXPECT_TRUE(gone) << "the downloader's helper outlived us";
  if (!gone) ::kill(helper, SIGKILL);
}

// What is in the private folder, by name.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Killed outright, a run leaves its per-link lock and its run folder behind. The next run, of any
// link and however it ends, removes them once they are older than a minute (their makers lock
// them at once, so a younger one may be a run that is just starting): in the private folder only
// the downloader stays. Catches: a lock file left for good by every killed run unless its link is
// fetched again.
TEST_F(CliTest, WhatAKilledRunLeftIsSweptByTheNextRunOfAnyLink) {
  struct Case {
    const char* what;
    const char* link;
    const char* actions;
    int status;
  };
  const Case cases[] = {
      {"the same link", "https://video.example/killed", "file clip.mp4 x\nexit 0", 0},
      {"another link", "https://video.example/other", "file other.mp4 y\nexit 0", 0},
      {"a failing link", "https://video.example/failing", "err ERROR: gone\nexit 1", 1},
  };
  const auto pid_file = env_.tmp() / "pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ScopedEnv actions("FAKE_ACTIONS", "pid\nsleep 600");
      ScopedEnv pid("FAKE_PID_FILE", pid_file.native());
      std::filesystem::remove(pid_file);
      auto killed = download::Child::spawn(
          KADR_CLI_PATH, {"https://video.example/killed"},
          {download::StdinMode::Empty, download::OutputMode::Discard, download::OutputMode::Discard});
      ASSERT_TRUE(killed.has_value());
      const pid_t downloader = kadr_test::wait_for_number(pid_file);
      ASSERT_GT(downloader, 0);
      ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
      (void)kadr_test::wait_guarded(*killed);
      ASSERT_TRUE(kadr_test::ends_eventually(downloader));
    }
    const auto left = names_in(env_.own_tmp());
    ASSERT_TRUE(std::any_of(left.begin(), left.end(),
                            [](const std::string& name) { return name.starts_with("fetch-"); }))
        << testing::PrintToString(left);
    // Two minutes old.
    const struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    for (const std::string& name : left) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (env_.own_tmp() / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }

    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    const auto run = run_captured(KADR_CLI_PATH, {c.link}, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status.code(), c.status) << run->stderr_text;
    EXPECT_EQ(names_in(env_.own_tmp()), std::vector<std::string>{"kadr-yt-dlp"});
  }
}

TEST_F(CliTest, AReaderThatGoesAwayCancelsInsteadOfKillingUs) {
  // As with `kadron-cli LINK 2>&1 | head -1`: the pipe closes while the download runs.
  std::string steps = "pid\n";
  for (int i = 0; i < 600; ++i) steps += "out line " + std::to_string(i) + "\nsleep 0.1\n";
  ScopedEnv actions("FAKE_ACTIONS", steps);
  ScopedEnv pid_file("FAKE_PID_FILE", (env_.tmp() / "pid").native());
  auto child = download::Child::spawn(KADR_CLI_PATH, {"https://video.example/5"},
                                      {download::StdinMode::Empty, download::OutputMode::Discard,
                                       download::OutputMode::Pipe});
  ASSERT_TRUE(child.has_value());
  const pid_t downloader = kadr_test::wait_for_number(env_.tmp() / "pid");
  ASSERT_GT(downloader, 0);
  child->take_stderr().reset();
  const auto status = kadr_test::wait_guarded(*child);
  EXPECT_EQ(status, (download::ExitStatus{false, 130})) << "not ended by SIGPIPE";
  EXPECT_TRUE(kadr_test::ends_eventually(downloader));
}

TEST_F(CliTest, WithoutStandardInputTheDownloaderGetsAnEmptyOne) {
  ScopedEnv actions("FAKE_ACTIONS", "stdin\nfile clip.mp4 x");
  const auto run = run_captured("/bin/sh", {"-c", "exec \"$0\" \"$1\" <&-", KADR_CLI_PATH,
                                            "https://video.example/6"},
                                std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code(), 0) << run->stderr_text;
  EXPECT_NE(run->stderr_text.find("[stdout] stdin open\n"), std::string::npos) << run->stderr_text;
}

// Text from the site and the downloader can carry terminal control sequences. On a terminal they
// arrive shown, never acted on; through a pipe the bytes stay as they came.
TEST_F(CliTest, ControlTextFromOutsideReachesATerminalOnlyEscaped) {
  struct Case {
    const char* what;
    std::string actions;
    int exit_code;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"downloader lines and a saved name",
       "out \x1b]52;c;cHduZWQ=\x07" "clipboard\n"
       "err \x1b[2J\x1b[Hcleared \xc2\x9b" "31mred\tTAB \x7f\n"
       "file evil\x1b]0;title\x07.mp4 x\nexit 0",
       0,
       {"[stdout] \\x1B]52;c;cHduZWQ=\\x07clipboard\r\n",
        "[stderr] \\x1B[2J\\x1B[Hcleared \\xC2\\x9B31mred\tTAB \\x7F\r\n",
        "/Downloads/evil\\x1B]0;title\\x07.mp4\r\n"}},
      {"a failure text that quotes the server",
       "err ERROR: HTTP Error 404: Not\x1b]0;pwned\x07 Found\rFAKE LINE\nexit 1", 1,
       {"Not\\x1B]0;pwned\\x07 Found\\x0DFAKE LINE"}},
      // Its own line breaks stay line breaks (the terminal adds the carriage returns); what is
      // on each line is still shown escaped.
      {"a failure text of several lines", "err ERROR: something\x1b[2J odd\nexit 2", 1,
       {"Проверьте ссылку и доступность видео.\r\n\r\nПодробности yt-dlp:\r\n"
        "ERROR: something\\x1B[2J odd\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(env_.home() / "Downloads");
    ScopedEnv actions("FAKE_ACTIONS", c.actions);
    const auto run = kadr_test::run_on_terminal(KADR_CLI_PATH, {"https://video.example/7"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    for (const std::string& shown : c.shown) {
      EXPECT_NE(run.output.find(shown), std::string::npos) << shown << " in:\n" << run.output;
    }
    for (const char raw : {'\x1b', '\x07', '\x9b', '\x7f'}) {
      EXPECT_EQ(run.output.find(raw), std::string::npos) << int(raw) << " in:\n" << run.output;
    }

    // Piped, the lines keep their bytes.
    const auto piped = run_captured(KADR_CLI_PATH, {"https://video.example/7"},
                                    std::chrono::seconds(30));
    ASSERT_TRUE(piped.has_value());
    EXPECT_NE((piped->stdout_text + piped->stderr_text).find('\x1b'), std::string::npos);
  }
}

}  // namespace
