// The reveal command with the free desktops' file manager (FileManager1, then xdg-open).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/reveal.hpp"
#include "kadr_test/files.hpp"
#include "reveal_fixture.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::RevealTest;
using testing_support::reveal_and_wait;

TEST_F(RevealTest, TheCommandRevealsTheTrimmedPathThroughShowItems) {
  // Both utilities are faked, so that the arguments they leave behind show which of them ran.
  fake("gdbus");
  fake("xdg-open");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  ASSERT_TRUE(reveal_and_wait("  " + file.native() + "\t").has_value());
  // Argument 8 follows the method name and holds the list of URIs; the blanks around the path are
  // gone from it.
  EXPECT_EQ(args_of("gdbus")->at(8), "['" + reveal::file_uri(file) + "']");
  EXPECT_FALSE(args_of("xdg-open"));

  // With gdbus failing and xdg-open removed, the fallback cannot start, and that error is the
  // reply.
  fs::remove(bin / "xdg-open");
  fake("gdbus", "exit 1");
  EXPECT_EQ(reveal_and_wait(file.native()).error().message(),
            "Не удалось открыть файловый менеджер: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace host
