/*
 * Gives tests their temporary folders, the paths where the code under test keeps its files, and
 * plain file reading and writing. The path functions only compute or resolve a path, except
 * make_private_temp_in, which also creates the folder. Failures throw, apart from those in the
 * TempDir destructor, which are dropped so that cleanup cannot end the test program.
 */
#include "kadr_test/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kadr_test {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so afterwards the string holds the name of the folder it
  // made.
  std::string pattern = (std::filesystem::temp_directory_path() / "kadr-test-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write permission behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link to a folder elsewhere would
    // have its target's permissions changed. The permissions are added before the iterator moves
    // on, since that step opens the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path private_temp_in(const std::filesystem::path& tmpdir) {
  return tmpdir / ("kadron-" + std::to_string(::getuid()));
}

std::filesystem::path make_private_temp_in(const std::filesystem::path& tmpdir) {
  std::filesystem::path folder = private_temp_in(tmpdir);
  // A folder that is already there is accepted and keeps its mode, so a second call does no harm.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + folder.native());
  }
  return folder;
}

std::filesystem::path per_user_base(const std::filesystem::path& runtime) {
#if defined(__APPLE__)
  (void)runtime;
  const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
  std::string folder(size, '\0');
  if (size == 0 || ::confstr(_CS_DARWIN_USER_TEMP_DIR, folder.data(), size) == 0) {
    throw std::runtime_error("no per-user temporary folder (confstr)");
  }
  // confstr counts the terminating null in the size, so the last character is dropped to keep it
  // out of the path.
  folder.resize(size - 1);
  return std::filesystem::canonical(folder);
#else
  return std::filesystem::canonical(runtime);
#endif
}

std::filesystem::path partial_downloads_in(const std::filesystem::path& home) {
#if defined(__APPLE__)
  return home / "Library/Caches/kadron";
#else
  return home / ".cache/kadron";
#endif
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.native());
}

void write_script(const std::filesystem::path& path, std::string_view contents) {
  write_file(path, contents);
  // A newly created file has no execute permission, so the mode is set once the contents are
  // written.
  if (::chmod(path.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path.native());
  }
}

}  // namespace kadr_test
