// The desktop file `xdg-settings` names: any text; a browser found is one the downloader knows.
#include <string>

#include "download/cookie_browser.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto browser =
      download::cookie_browser_for_desktop_file(kadr_fuzz::as_text(data, size));
  if (!browser) return 0;
  bool known = false;
  for (const char* name :
       {"firefox", "chrome", "chromium", "brave", "edge", "opera", "vivaldi"}) {
    known = known || *browser == name;
  }
  KADR_FUZZ_CHECK(known);
  return 0;
}
