// The proxy address shown to people: whatever the text, what stood between "://" and the last
// "@" (user name and password) never shows.
#include <string>
#include <string_view>

#include "download/proxy.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = kadr_fuzz::as_text(data, size);
  const std::string shown = download::proxy_for_display(url);
  KADR_FUZZ_CHECK(shown.size() <= url.size());
  // Only ASCII separators are cut at, so UTF-8 stays UTF-8.
  if (text::is_valid_utf8(url)) KADR_FUZZ_CHECK(text::is_valid_utf8(shown));

  const std::size_t separator = url.find("://");
  const std::size_t at = url.rfind('@');
  if (separator == std::string_view::npos || at == std::string_view::npos || at < separator) {
    return 0;
  }
  const std::string_view secret = url.substr(separator + 3, at - separator - 3);
  if (secret.empty()) return 0;
  // The secret may also be spelled by what is shown rightly (the scheme, the host); only check
  // when it is not.
  std::string without_secret(url.substr(0, separator + 3));
  without_secret.append(url.substr(at + 1));
  if (without_secret.find(secret) != std::string::npos) return 0;
  KADR_FUZZ_CHECK(shown.find(secret) == std::string::npos);
  return 0;
}
