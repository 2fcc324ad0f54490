#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/commands.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"

// What the reveal tests share: the command's reply waited for, and fake file manager utilities.
namespace host::testing_support {

// The command's reply, waited for (the guard only keeps a broken test from hanging).
inline std::expected<void, CommandError> reveal_and_wait(std::string_view path) {
  auto promise = std::make_shared<std::promise<std::expected<void, CommandError>>>();
  auto reply = promise->get_future();
  reveal_downloaded_file(path, [promise](auto result) { promise->set_value(std::move(result)); });
  if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return reply.get();
}

// Fake utilities: each records its arguments, one per line, and ends as the test says. PATH holds
// only their folder, so a utility that was not written is missing.
class RevealTest : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& ending = "exit 0") {
    // Written aside and renamed: a reader never sees half of the list.
    const std::string args = (tmp / (name + ".args")).native();
    bin.add(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                      ".part' && /bin/mv '" + args + ".part' '" + args + "'\n" + ending + "\n");
  }
  // The arguments a fake was called with; absent when it was not called.
  std::optional<std::vector<std::string>> args_of(const std::string& name) const {
    const std::filesystem::path file = tmp / (name + ".args");
    if (!std::filesystem::exists(file)) return std::nullopt;
    std::vector<std::string> args;
    const std::string text = kadr_test::read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  // The same for a utility that is not waited for: its list may come a moment after the reply.
  std::optional<std::vector<std::string>> started_args_of(const std::string& name) const {
    (void)kadr_test::eventually([&] { return std::filesystem::exists(tmp / (name + ".args")); });
    return args_of(name);
  }

  kadr_test::TempDir tmp;
  kadr_test::FakePrograms bin;
};

}  // namespace host::testing_support
