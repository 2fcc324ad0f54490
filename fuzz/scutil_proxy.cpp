// The output of `scutil --proxy`: any text; a proxy found is one URL of the two schemes,
// "scheme://host:port" with a host and a port of 1–65535 or, when the output gives an empty port,
// none (RFC 3986 allows "host:", which means the scheme's own port).
#include <string>

#include "download/proxy.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"
#include "proxy_url_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto proxy = download::system_proxy_from_scutil_output(kadr_fuzz::as_text(data, size));
  if (!proxy) return 0;
  // One line of the output gives one value; the output is UTF-8 or gives nothing.
  kadr_fuzz::check_proxy_url(*proxy, kadr_fuzz::EmptyPort::Allowed);
  KADR_FUZZ_CHECK(text::is_valid_utf8(*proxy));
  return 0;
}
