// What `gsettings get` prints for a string or a port: any text. A string read prints back to
// itself; a port read is a port.
#include <string>

#include "download/proxy.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

namespace {

// The GVariant text form of a string, as `gsettings` writes it.
std::string printed_string(std::string_view text) {
  std::string printed = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') printed += '\\';
    if (c == '\n') {
      printed += "\\n";
    } else if (c == '\t') {
      printed += "\\t";
    } else {
      printed += c;
    }
  }
  return printed + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view printed = kadr_fuzz::as_text(data, size);
  if (const auto text = download::gvariant_string(printed)) {
    KADR_FUZZ_CHECK(text->size() <= printed.size());
    if (text::is_valid_utf8(printed)) KADR_FUZZ_CHECK(text::is_valid_utf8(*text));
    KADR_FUZZ_CHECK(download::gvariant_string(printed_string(*text)) == *text);
  }
  if (const auto port = download::gvariant_port(printed)) {
    KADR_FUZZ_CHECK(*port >= 1 && *port <= 65535);
    KADR_FUZZ_CHECK(download::gvariant_port(std::to_string(*port)) == port);
    KADR_FUZZ_CHECK(download::gvariant_port("uint32 " + std::to_string(*port)) == port);
  }
  return 0;
}
