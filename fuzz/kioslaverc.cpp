// KDE's kioslaverc: any text; a proxy found is "scheme://host:port" with a host and a port
// between 1 and 65535.
#include <string>

#include "download/proxy.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"
#include "proxy_url_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = kadr_fuzz::as_text(data, size);
  const auto proxy = download::proxy_from_kioslaverc(content);
  if (!proxy) return 0;
  kadr_fuzz::check_proxy_url(*proxy, kadr_fuzz::EmptyPort::Refused);
  if (text::is_valid_utf8(content)) KADR_FUZZ_CHECK(text::is_valid_utf8(*proxy));
  return 0;
}
