#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kadr_test {

// A fresh folder under the system temporary folder, removed with everything in it at the end. Its
// path is the real one (on macOS the temporary folder is under /var, a link to /private/var), as
// the code under test resolves folders before it uses them.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The private folder our files live in when TMPDIR is `tmpdir`: "kadron-<uid>" inside it.
std::filesystem::path private_temp_in(const std::filesystem::path& tmpdir);
// The same, made now (mode 0700) so a test can put things into it first.
std::filesystem::path make_private_temp_in(const std::filesystem::path& tmpdir);
// The closed per-user folder private files go to when the temporary folder cannot be used, by its
// real path, given the runtime folder the test names in XDG_RUNTIME_DIR: that folder on Linux; on
// macOS, which has no such variable, the system's per-user temporary folder whatever it says.
std::filesystem::path per_user_base(const std::filesystem::path& runtime);
// The folder of unfinished downloads in the home folder `home`, XDG_CACHE_HOME unset: in ~/.cache on
// Linux, in ~/Library/Caches on macOS.
std::filesystem::path partial_downloads_in(const std::filesystem::path& home);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);
// Writes an executable script (mode 0755).
void write_script(const std::filesystem::path& path, std::string_view contents);

}  // namespace kadr_test
