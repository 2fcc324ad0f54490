// The text helpers every reader uses, on any bytes: trimming stays inside the text and keeps
// UTF-8 valid; the lossy conversion always gives valid UTF-8 and leaves valid text alone.
#include <string>

#include "download/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kadr_fuzz::as_text(data, size);
  const bool valid = text::is_valid_utf8(bytes);

  const std::string_view trimmed = text::trim_white_space(bytes);
  KADR_FUZZ_CHECK(trimmed.data() >= bytes.data() &&
                  trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
  KADR_FUZZ_CHECK(text::trim_white_space(trimmed) == trimmed);
  if (valid) KADR_FUZZ_CHECK(text::is_valid_utf8(trimmed));

  const std::string lossy = text::utf8_lossy(bytes);
  KADR_FUZZ_CHECK(text::is_valid_utf8(lossy));
  KADR_FUZZ_CHECK(valid == (lossy == bytes));
  KADR_FUZZ_CHECK(text::utf8_lossy(lossy) == lossy);
  return 0;
}
