#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// What every fuzzer shares: the input as text, and a check that stops the run so that libFuzzer
// keeps the input that broke a rule of the parser.
namespace kadr_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  std::abort();
}

}  // namespace kadr_fuzz

#define KADR_FUZZ_CHECK(condition) \
  ((condition) ? void() : kadr_fuzz::fail(#condition, __FILE__, __LINE__))
