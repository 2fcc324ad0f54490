#include "host/reveal.hpp"

#include <signal.h>

#include <atomic>
#include <future>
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

// Some desktops keep xdg-open running for as long as the file manager it opened: the reply must
// not wait for that, and the utility must still be reaped when it ends.
TEST_F(RevealTest, TheReplyComesWhileXdgOpenStillRunsAndItIsReapedLater) {
  fake("gdbus", "exit 1");
  bin.add("xdg-open", kadr_test::lingering_script(tmp / "xdg-open.pid"));
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");

  const auto reply = reveal_and_wait(file.native());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  const pid_t xdg_open = kadr_test::wait_for_number(tmp / "xdg-open.pid");
  ASSERT_GT(xdg_open, 0);
  EXPECT_TRUE(!kadr_test::process_ended(xdg_open)) << "the reply came only after xdg-open ended";

  ASSERT_EQ(::kill(xdg_open, SIGKILL), 0);
  EXPECT_TRUE(kadr_test::eventually([&] { return !kadr_test::process_exists(xdg_open); }))
      << "xdg-open stays a zombie";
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
