// The output of `scutil --proxy`: any text; a proxy found is one URL of the two schemes.
#include <string>

#include "download/proxy.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto proxy = download::system_proxy_from_scutil_output(kadr_fuzz::as_text(data, size));
  if (!proxy) return 0;
  KADR_FUZZ_CHECK(proxy->starts_with("socks5://") || proxy->starts_with("http://"));
  KADR_FUZZ_CHECK(download::is_valid_utf8(*proxy));
  // One line of the output gives one value.
  KADR_FUZZ_CHECK(proxy->find('\n') == std::string::npos);
  return 0;
}
