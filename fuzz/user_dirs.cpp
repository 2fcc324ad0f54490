// A user-dirs.dirs file: any text; a folder found is absolute, UTF-8, not the home folder, and
// under it unless an XDG_DOWNLOAD_DIR line the reader could take gives an absolute value.
#include <string>

#include "download/download_folder.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

namespace {

// The folder's spelling without "." and ".." steps and without trailing slashes.
std::string plain(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Whether `gap` may be white space only. Printable ASCII other than the space never is; any other
// byte may be (a tab, a no-break space in UTF-8, ...), so a line with such a gap still counts.
bool may_be_blank(std::string_view gap) {
  for (const char c : gap) {
    if (c > ' ' && c < '\x7f') return false;
  }
  return true;
}

// Whether the line may be `XDG_DOWNLOAD_DIR = "..."` with a value that starts with a slash,
// written as it is or escaped. Comment lines, other keys and longer keys never are.
bool may_assign_absolute_folder(std::string_view line) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  const std::size_t key_at = line.find(key);
  if (key_at == std::string_view::npos || !may_be_blank(line.substr(0, key_at))) return false;
  line.remove_prefix(key_at + key.size());
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || !may_be_blank(line.substr(0, equals))) return false;
  line.remove_prefix(equals + 1);
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos || !may_be_blank(line.substr(0, quote))) return false;
  line.remove_prefix(quote + 1);
  if (line.starts_with('\\')) line.remove_prefix(1);
  return line.starts_with('/');
}

bool may_give_absolute_folder(std::string_view content) {
  for (std::size_t start = 0; start <= content.size();) {
    const std::size_t feed = std::min(content.find('\n', start), content.size());
    if (may_assign_absolute_folder(content.substr(start, feed - start))) return true;
    start = feed + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = kadr_fuzz::as_text(data, size);
  const std::filesystem::path home = "/home/fuzz";
  const auto folder = download::download_dir_from_user_dirs(content, home);
  if (!folder) return 0;
  KADR_FUZZ_CHECK(folder->is_absolute());
  KADR_FUZZ_CHECK(text::is_valid_utf8(folder->native()));
  KADR_FUZZ_CHECK(plain(*folder) != plain(home));
  if (!may_give_absolute_folder(content)) {
    KADR_FUZZ_CHECK(folder->native().starts_with("/home/fuzz/"));
  }
  return 0;
}
