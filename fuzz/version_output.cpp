// What `deno --version` and `node --version` print: any text; a version read is made of digits
// that stand in the text.
#include <string>

#include "download/js_runtime.hpp"
#include "download/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kadr_fuzz::as_text(data, size);
  const auto version = download::parse_version_output(text);
  if (!version) return 0;
  KADR_FUZZ_CHECK(text::is_valid_utf8(text));
  // Leading zeros aside, each number is written in the text.
  KADR_FUZZ_CHECK(text.find(std::to_string(version->major)) != std::string_view::npos);
  KADR_FUZZ_CHECK(text.find(std::to_string(version->minor)) != std::string_view::npos);
  KADR_FUZZ_CHECK(text.find(std::to_string(version->patch)) != std::string_view::npos ||
                  version->patch == 0);
  return 0;
}
