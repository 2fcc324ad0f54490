#include "host/reveal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/commands.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using kadr_test::TempDir;

// Fake utilities: each records its arguments, one per line, and ends as the test says. PATH holds
// only their folder, so a utility that was not written is missing.
class RevealTest : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& ending = "exit 0") {
    bin.add(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                      (tmp / (name + ".args")).native() + "'\n" + ending + "\n");
  }
  // The arguments a fake was called with; absent when it was not called.
  std::optional<std::vector<std::string>> args_of(const std::string& name) const {
    const fs::path file = tmp / (name + ".args");
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> args;
    const std::string text = kadr_test::read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  TempDir tmp;
  kadr_test::FakePrograms bin;
};

TEST(FileUriTest, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(reveal::file_uri("/home/u/Downloads/a-b_c.~1.mp4"),
            "file:///home/u/Downloads/a-b_c.~1.mp4");
  EXPECT_EQ(reveal::file_uri("/a b/Кадр'%\"?#[],\\.mp4"),
            "file:///a%20b/%D0%9A%D0%B0%D0%B4%D1%80%27%25%22%3F%23%5B%5D%2C%5C.mp4");
  EXPECT_EQ(reveal::file_uri("/bad\xff\n"), "file:///bad%FF%0A");
}

TEST_F(RevealTest, BlankOrMissingPathsAreRefusedBeforeAnyUtilityRuns) {
  fake("open");
  fake("gdbus");
  fake("xdg-open");
  EXPECT_EQ(reveal_downloaded_file("").error().message(), "Путь к файлу не указан");
  EXPECT_EQ(reveal_downloaded_file(" \t\n").error().message(), "Путь к файлу не указан");
  const std::string missing = (tmp / "нет такого.mp4").native();
  EXPECT_EQ(reveal_downloaded_file("  " + missing + " \n").error().message(),
            "Файл не найден: " + missing);
  // A link whose target is gone counts as missing.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_EQ(reveal_downloaded_file((tmp / "dangling").native()).error().message(),
            "Файл не найден: " + (tmp / "dangling").native());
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
  EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{folder.native()}));

  // gdbus present but the call fails (no such service on the bus) or dies.
  for (const char* ending : {"exit 1", "kill -9 $$"}) {
    fs::remove(tmp / "xdg-open.args");
    fake("gdbus", ending);
    ASSERT_TRUE(reveal::with_file_manager1(file).has_value()) << ending;
    EXPECT_TRUE(args_of("gdbus")) << ending;
    EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{folder.native()})) << ending;
  }

  // A folder given with a trailing slash is shown in the folder that holds it.
  fs::remove(tmp / "xdg-open.args");
  ASSERT_TRUE(reveal::with_file_manager1(folder.native() + "/").has_value());
  EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{tmp.path().native()}));
}

TEST_F(RevealTest, FallbackFailuresKeepTheirTexts) {
  const fs::path file = tmp / "f.mp4";
  fake("gdbus", "exit 1");
  EXPECT_EQ(reveal::with_file_manager1(file).error(),
            "Не удалось открыть файловый менеджер: No such file or directory (os error 2)");
  fake("xdg-open", "exit 4");
  EXPECT_EQ(reveal::with_file_manager1(file).error(), "Файловый менеджер завершился с кодом 4");
  fake("xdg-open", "kill -15 $$");
  EXPECT_EQ(reveal::with_file_manager1(file).error(), "Файловый менеджер завершился с кодом 15");
}

#if defined(__APPLE__)
TEST_F(RevealTest, TheCommandRevealsTheTrimmedPathWithOpen) {
  fake("open");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  ASSERT_TRUE(reveal_downloaded_file("  " + file.native() + "\t").has_value());
  EXPECT_EQ(args_of("open"), (std::vector<std::string>{"-R", file.native()}));
}
#else
TEST_F(RevealTest, TheCommandRevealsTheTrimmedPathThroughShowItems) {
  fake("gdbus");
  fake("xdg-open");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  ASSERT_TRUE(reveal_downloaded_file("  " + file.native() + "\t").has_value());
  EXPECT_EQ(args_of("gdbus")->at(8), "['" + reveal::file_uri(file) + "']");
  EXPECT_FALSE(args_of("xdg-open"));

  fake("xdg-open", "exit 2");
  fake("gdbus", "exit 1");
  EXPECT_EQ(reveal_downloaded_file(file.native()).error().message(),
            "Файловый менеджер завершился с кодом 2");
}
#endif

}  // namespace
}  // namespace host
