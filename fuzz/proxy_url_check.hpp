#pragma once

#include <charconv>
#include <string_view>

#include "fuzz_check.hpp"

// The rules every proxy URL a reader hands to the downloader keeps, written apart from the
// readers: "socks5://" or "http://", one line, a host that is not empty (an IPv6 one in brackets,
// so that the last colon is the port's) and a port of 1–65535 in digits. An empty port passes only
// where the reader's source may give one: "host:" is the scheme's own port.
namespace kadr_fuzz {

enum class EmptyPort { Refused, Allowed };

inline void check_proxy_url(std::string_view url, EmptyPort empty_port) {
  KADR_FUZZ_CHECK(url.starts_with("socks5://") || url.starts_with("http://"));
  KADR_FUZZ_CHECK(url.find('\n') == std::string_view::npos);

  const std::size_t host_start = url.find("://") + 3;
  const std::size_t colon = url.rfind(':');
  KADR_FUZZ_CHECK(colon > host_start);  // a host that is not empty
  const std::string_view host = url.substr(host_start, colon - host_start);
  if (host.find(':') != std::string_view::npos) {
    KADR_FUZZ_CHECK(host.starts_with('[') && host.ends_with(']'));
  }

  const std::string_view port_text = url.substr(colon + 1);
  if (port_text.empty() && empty_port == EmptyPort::Allowed) return;
  for (const char c : port_text) KADR_FUZZ_CHECK(c >= '0' && c <= '9');
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  KADR_FUZZ_CHECK(ec == std::errc() && end == port_text.data() + port_text.size());
  KADR_FUZZ_CHECK(port >= 1 && port <= 65535);
}

}  // namespace kadr_fuzz
