/*
 * Puts a temporary folder first on PATH, or makes it the whole PATH, and builds the shell text for
 * the scripts tests write there.
 */
#include "kadr_test/fake_programs.hpp"

namespace kadr_test {
namespace {

std::string search_path(const TempDir& dir, FakePrograms::Search search) {
  return search == FakePrograms::Search::Only ? dir.path().native()
                                              : dir.path().native() + ":/usr/bin:/bin";
}

}  // namespace

FakePrograms::FakePrograms(Search search) : path_("PATH", search_path(dir_, search)) {}

void FakePrograms::add(std::string_view name, std::string_view script) const {
  write_script(dir_ / name, script);
}

// The exec keeps the shell's process id, so the id in the file is also that of the sleep.
std::string lingering_script(const std::filesystem::path& pid_file) {
  return "#!/bin/sh\necho $$ > '" + pid_file.native() + "'\nexec /bin/sleep 30\n";
}

std::string printf_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Always three digits, so a digit that follows is not read into the escape: byte 0xE9 gives
    // \351.
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  }
  return out;
}

}  // namespace kadr_test
