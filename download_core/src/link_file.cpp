/*
 * Extracts the link from a small shortcut file, which is either a property list or an INI-style
 * text. The path-based entry point reads the file and hands its bytes to the text-based one, which
 * checks the size, chooses the parser by content and not by file extension, and turns an empty
 * link into nullopt.
 */
#include "download/link_file.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "download/descriptor.hpp"
#include "download/text.hpp"
#include "plist_ptr.hpp"

namespace download {
namespace {

constexpr std::string_view kBinaryPlistMagic = "bplist00";

// A .webloc: a dictionary whose "URL" is a string.
std::optional<std::string> link_in_property_list(std::string_view contents) {
  plist_t parsed = nullptr;
  // The plist reader takes a 32-bit length, so kLinkFileLimit, checked by the caller, must stay
  // below 4 GiB.
  const auto size = static_cast<std::uint32_t>(contents.size());
  if (contents.starts_with(kBinaryPlistMagic)) {
    plist_from_bin(contents.data(), size, &parsed);
  } else {
    // An XML document must be well-formed in its encoding; the reader does not check that itself.
    if (!text::is_valid_utf8(contents)) return std::nullopt;
    plist_from_xml(contents.data(), size, &parsed);
  }
  // Owns the whole tree. The node and the text fetched below point into it, hence the copy made on
  // return.
  const PlistPtr root(parsed);
  if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
  const plist_t url = plist_dict_get_item(parsed, "URL");
  if (url == nullptr || plist_get_node_type(url) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(url, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

// A .url: "URL=" in the "[InternetShortcut]" section, names in any case.
std::optional<std::string> link_in_internet_shortcut(std::string_view contents) {
  // A byte order mark left in place would hide the '[' of a header on the first line.
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  bool in_section = false;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    std::string_view line = text::trim_white_space(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    if (line.starts_with('[')) {
      // Each header sets this anew, so a URL key in a later section is ignored.
      in_section = text::lower_ascii(line) == "[internetshortcut]";
      continue;
    }
    // Only the first '=' splits the line: "URL=a?b=c" gives the value "a?b=c".
    const std::size_t equals = line.find('=');
    if (!in_section || equals == std::string_view::npos) continue;
    if (text::lower_ascii(text::trim_white_space(line.substr(0, equals))) == "url") {
      // The first URL key ends the search, even when its value is empty.
      return std::string(text::trim_white_space(line.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> link_in_link_file_text(std::string_view contents) {
  if (contents.empty() || contents.size() > kLinkFileLimit) return std::nullopt;
  // "<plist" may stand anywhere, because an XML declaration and a doctype can come before it.
  auto link = contents.starts_with(kBinaryPlistMagic) || contents.find("<plist") != std::string_view::npos
                  ? link_in_property_list(contents)
                  : link_in_internet_shortcut(contents);
  if (!link || link->empty()) return std::nullopt;
  return link;
}

std::optional<std::string> link_in_link_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a regular file reads as usual.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  // Checking the open descriptor, not the path, means the file examined is the one read.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[16 * 1024];
  // Reading goes on until the limit is passed, so an oversized file arrives too long and is
  // refused by link_in_link_file_text, not parsed as a cut-off piece. A file of exactly the limit
  // is still accepted.
  while (contents.size() <= kLinkFileLimit) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return link_in_link_file_text(contents);
}

}  // namespace download
