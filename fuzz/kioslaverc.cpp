// KDE's kioslaverc: any text; a proxy found is "scheme://host:port" with a host and a port
// between 1 and 65535.
#include <charconv>
#include <string>

#include "download/desktop_settings.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = kadr_fuzz::as_text(data, size);
  const auto proxy = download::desktop::proxy_from_kioslaverc(content);
  if (!proxy) return 0;
  const std::string_view url = *proxy;
  KADR_FUZZ_CHECK(url.starts_with("socks5://") || url.starts_with("http://"));
  KADR_FUZZ_CHECK(url.find('\n') == std::string_view::npos);
  if (download::is_valid_utf8(content)) KADR_FUZZ_CHECK(download::is_valid_utf8(url));

  const std::size_t host_start = url.find("://") + 3;
  const std::size_t colon = url.rfind(':');
  KADR_FUZZ_CHECK(colon > host_start);  // a host that is not empty
  // A host with a colon, an IPv6 address, stands in brackets: the last colon is the port's.
  const std::string_view host = url.substr(host_start, colon - host_start);
  if (host.find(':') != std::string_view::npos) {
    KADR_FUZZ_CHECK(host.starts_with('[') && host.ends_with(']'));
  }
  const std::string_view port_text = url.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  KADR_FUZZ_CHECK(ec == std::errc() && end == port_text.data() + port_text.size());
  KADR_FUZZ_CHECK(port >= 1 && port <= 65535);
  return 0;
}
