#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kadr_test/scoped_env.hpp"
#include "kadr_test/files.hpp"

namespace kadr_test {

// A folder of fake programs (small shell scripts) on PATH for the object's lifetime.
class FakePrograms {
 public:
  enum class Search {
    Only,              // the folder is the whole PATH: a real program of the same name stays unseen
    BeforeSystemBins,  // the folder, then /usr/bin:/bin, for code that also runs ordinary tools
  };

  explicit FakePrograms(Search search = Search::Only);

  // Writes the program `name` (a script starting with its #! line), replacing any earlier one.
  void add(std::string_view name, std::string_view script) const;

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// A program that writes its process id to `pid_file` and then runs on for 30 s, like a utility
// that stays with what it started; read the id with wait_for_number.
std::string lingering_script(const std::filesystem::path& pid_file);

// The shell's printf form of some text: every byte as an octal escape, so a fake prints exactly
// these bytes whatever they are.
std::string printf_escaped(std::string_view text);

}  // namespace kadr_test
