#include "host/reveal.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/commands.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "reveal_fixture.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using kadr_test::TempDir;
using testing_support::RevealTest;
using testing_support::reveal_and_wait;

TEST(FileUriTest, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(reveal::file_uri("/home/u/Downloads/a-b_c.~1.mp4"),
            "file:///home/u/Downloads/a-b_c.~1.mp4");
  EXPECT_EQ(reveal::file_uri("/a b/Кадр'%\"?#[],\\.mp4"),
            "file:///a%20b/%D0%9A%D0%B0%D0%B4%D1%80%27%25%22%3F%23%5B%5D%2C%5C.mp4");
  EXPECT_EQ(reveal::file_uri("/bad\xff\n"), "file:///bad%FF%0A");
}

TEST_F(RevealTest, BlankMissingOrImpossiblePathsAreRefusedBeforeAnyUtilityRuns) {
  fake("open");
  fake("gdbus");
  fake("xdg-open");
  EXPECT_EQ(reveal_and_wait("").error().message(), "Путь к файлу не указан");
  EXPECT_EQ(reveal_and_wait(" \t\n").error().message(), "Путь к файлу не указан");
  const std::string missing = (tmp / "нет такого.mp4").native();
  EXPECT_EQ(reveal_and_wait("  " + missing + " \n").error().message(),
            "Файл не найден: " + missing);
  // A link whose target is gone counts as missing.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_EQ(reveal_and_wait((tmp / "dangling").native()).error().message(),
            "Файл не найден: " + (tmp / "dangling").native());
  // A NUL would cut the path short, to an existing folder here: the whole path does not exist.
  using namespace std::string_literals;
  const std::string cut = " "s + tmp.path().native() + "\0/x.mp4 "s;
  const std::string trimmed = cut.substr(1, cut.size() - 2);
  EXPECT_EQ(reveal_and_wait(cut).error().message(), "Файл не найден: " + trimmed);
  EXPECT_FALSE(args_of("open"));
  EXPECT_FALSE(args_of("gdbus"));
  EXPECT_FALSE(args_of("xdg-open"));
}

TEST_F(RevealTest, OpenGetsDashRAndThePathAsOneArgument) {
  fake("open");
  const std::string file = (tmp / "a b; $(rm -rf x) 'q'.mp4").native();
  ASSERT_TRUE(reveal::with_open(file).has_value());
  EXPECT_EQ(args_of("open"), (std::vector<std::string>{"-R", file}));
}

TEST_F(RevealTest, OpenNeverTakesThePathForAnOption) {
  fake("open");
  ASSERT_TRUE(reveal::with_open("-a Safari.mp4").has_value());
  EXPECT_EQ(args_of("open"), (std::vector<std::string>{"-R", "./-a Safari.mp4"}));
}

TEST_F(RevealTest, OpenFailuresKeepTheirTexts) {
  const fs::path file = tmp / "f.mp4";
  // Not on PATH at all.
  const auto missing = reveal::with_open(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Не удалось открыть файловый менеджер: No such file or directory (os error 2)");

  fake("open", "exit 3");
  EXPECT_EQ(reveal::with_open(file).error(), "Файловый менеджер завершился с кодом 3");

  // Ended by a signal: its number stands where the code would be.
  fake("open", "kill -9 $$");
  EXPECT_EQ(reveal::with_open(file).error(), "Файловый менеджер завершился с кодом 9");
}

TEST_F(RevealTest, ShowItemsGetsTheEncodedUriAsOneArgument) {
  fake("gdbus");
  fake("xdg-open");
  const fs::path file = tmp / "Видео 'x'.mp4";
  kadr_test::write_file(file, "");
  ASSERT_TRUE(reveal::with_file_manager1(file).has_value());
  EXPECT_EQ(args_of("gdbus"),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                      "--object-path", "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems",
                                      "['" + reveal::file_uri(file) + "']", ""}));
  EXPECT_NE(args_of("gdbus")->at(8).find("/%D0%92%D0%B8%D0%B4%D0%B5%D0%BE%20%27x%27.mp4']"),
            std::string::npos);
  EXPECT_FALSE(args_of("xdg-open"));
}

TEST_F(RevealTest, WithoutShowItemsTheContainingFolderIsOpened) {
  const fs::path folder = tmp / "Downloads";
  fs::create_directory(folder);
  const fs::path file = folder / "v.mp4";
  kadr_test::write_file(file, "");

  // gdbus missing.
  fake("xdg-open");
  ASSERT_TRUE(reveal::with_file_manager1(file).has_value());
  EXPECT_EQ(started_args_of("xdg-open"), (std::vector<std::string>{folder.native()}));

  // gdbus present but the call fails (no such service on the bus) or dies.
  for (const char* ending : {"exit 1", "kill -9 $$"}) {
    fs::remove(tmp / "xdg-open.args");
    fake("gdbus", ending);
    ASSERT_TRUE(reveal::with_file_manager1(file).has_value()) << ending;
    EXPECT_TRUE(args_of("gdbus")) << ending;
    EXPECT_EQ(started_args_of("xdg-open"), (std::vector<std::string>{folder.native()})) << ending;
  }

  // A folder given with a trailing slash is shown in the folder that holds it.
  fs::remove(tmp / "xdg-open.args");
  ASSERT_TRUE(reveal::with_file_manager1(folder.native() + "/").has_value());
  EXPECT_EQ(started_args_of("xdg-open"), (std::vector<std::string>{tmp.path().native()}));
}

TEST_F(RevealTest, AnXdgOpenThatCannotStartKeepsItsText) {
  fake("gdbus", "exit 1");
  EXPECT_EQ(reveal::with_file_manager1(tmp / "f.mp4").error(),
            "Не удалось открыть файловый менеджер: No such file or directory (os error 2)");
}

// Without a file manager service, xdg-open's exit status is the answer: it ends with a code other
// than 0 when there is no program for folders or that program failed to start.
TEST_F(RevealTest, XdgOpensExitStatusIsTheReply) {
  fake("gdbus", "exit 1");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  const struct {
    const char* ending;
    const char* error;  // nullptr: the reveal succeeds
  } cases[] = {
      {"exit 0", nullptr},
      {"exit 3", "Файловый менеджер завершился с кодом 3"},
      {"exit 4", "Файловый менеджер завершился с кодом 4"},
      // Ended by a signal: its number stands where the code would be.
      {"kill -9 $$", "Файловый менеджер завершился с кодом 9"},
  };
  for (const auto& c : cases) {
    fake("xdg-open", c.ending);
    const auto reply = reveal_and_wait(file.native());
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.has_value()) << c.ending << ": " << reply.error().message();
    } else {
      ASSERT_FALSE(reply.has_value()) << c.ending;
      EXPECT_EQ(reply.error().message(), c.error) << c.ending;
    }
  }
}

// Where xdg-open runs the file manager in the foreground, it ends only when that window closes:
// the reply waits for it (on the command's own thread), carries how it ended, and the utility is
// reaped.
TEST_F(RevealTest, TheReplyWaitsForAnXdgOpenThatKeepsRunning) {
  fake("gdbus", "exit 1");
  bin.add("xdg-open", kadr_test::lingering_script(tmp / "xdg-open.pid"));
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");

  auto promise = std::make_shared<std::promise<std::expected<void, CommandError>>>();
  auto reply = promise->get_future();
  reveal_downloaded_file(file.native(),
                         [promise](auto result) { promise->set_value(std::move(result)); });
  const pid_t xdg_open = kadr_test::wait_for_number(tmp / "xdg-open.pid");
  ASSERT_GT(xdg_open, 0);
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the reply came while xdg-open still ran";

  ASSERT_EQ(::kill(xdg_open, SIGTERM), 0);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no reply";
  const auto result = reply.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Файловый менеджер завершился с кодом 15");
  EXPECT_FALSE(kadr_test::process_exists(xdg_open)) << "xdg-open stays a zombie";
}

// The file manager's call may take seconds (a cold D-Bus activation): the caller has its answer
// later, from the thread that made the call.
TEST_F(RevealTest, TheCallerNeverWaitsForTheUtility) {
  const fs::path gate = tmp / "gate";
  fake("gdbus", "while [ ! -e '" + gate.native() + "' ]; do /bin/sleep 0.01; done\nexit 1");
  fake("xdg-open");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");

  std::thread worker;
  std::atomic<int> replies = 0;
  std::expected<void, CommandError> result;
  reveal_downloaded_file(
      file.native(),
      [&](std::expected<void, CommandError> r) {
        result = std::move(r);
        ++replies;
      },
      [&](std::function<void()> body) -> std::expected<void, download::SystemError> {
        worker = std::thread(std::move(body));
        return {};
      });
  EXPECT_EQ(replies, 0) << "the caller waited for gdbus";
  kadr_test::write_file(gate, "");
  worker.join();
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(started_args_of("xdg-open"), (std::vector<std::string>{tmp.path().native()}));
}

TEST_F(RevealTest, AThreadThatCannotStartIsTheFileManagersFailure) {
  fake("open");
  fake("gdbus");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  std::optional<std::expected<void, CommandError>> result;
  reveal_downloaded_file(
      file.native(), [&](std::expected<void, CommandError> r) { result = std::move(r); },
      [](std::function<void()>) -> std::expected<void, download::SystemError> {
        return std::unexpected(
            download::SystemError::with_message("Resource temporarily unavailable (os error 11)"));
      });
  ASSERT_TRUE(result.has_value()) << "no reply";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(),
            "Не удалось открыть файловый менеджер: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(args_of("open"));
  EXPECT_FALSE(args_of("gdbus"));
}


}  // namespace
}  // namespace host
