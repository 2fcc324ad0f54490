// A user-dirs.dirs file: any text; a folder found is absolute, UTF-8, not the home folder, and
// under it unless the file gives an absolute value.
#include <string>

#include "download/desktop_settings.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

namespace {

// The folder's spelling without "." and ".." steps and without trailing slashes.
std::string plain(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = kadr_fuzz::as_text(data, size);
  const std::filesystem::path home = "/home/fuzz";
  const auto folder = download::desktop::download_dir_from_user_dirs(content, home);
  if (!folder) return 0;
  KADR_FUZZ_CHECK(folder->is_absolute());
  KADR_FUZZ_CHECK(download::is_valid_utf8(folder->native()));
  KADR_FUZZ_CHECK(plain(*folder) != plain(home));
  // An absolute value starts with a slash right after the opening quote, perhaps escaped.
  const bool absolute_value_written = content.find("\"/") != std::string_view::npos ||
                                      content.find("\"\\/") != std::string_view::npos;
  if (!absolute_value_written) KADR_FUZZ_CHECK(folder->native().starts_with("/home/fuzz/"));
  return 0;
}
