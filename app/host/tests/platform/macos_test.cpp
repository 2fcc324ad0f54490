// The reveal command with macOS's `open -R`.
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

TEST_F(RevealTest, TheCommandRevealsTheTrimmedPathWithOpen) {
  fake("open");
  const fs::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");
  ASSERT_TRUE(reveal_and_wait("  " + file.native() + "\t").has_value());
  // The whole argument list is compared: the path arrives as one argument, without the spaces and
  // the tab around it.
  EXPECT_EQ(args_of("open"), (std::vector<std::string>{"-R", file.native()}));

  // Here the utility starts but fails, so the reply carries its exit code, 2, instead of a system
  // error.
  fake("open", "exit 2");
  EXPECT_EQ(reveal_and_wait(file.native()).error().message(),
            "Файловый менеджер завершился с кодом 2");
}

}  // namespace
}  // namespace host
