#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

inline constexpr Version kMinimumDenoVersion{2, 3, 0};
inline constexpr Version kMinimumNodeVersion{22, 0, 0};

// The JavaScript runtime for the downloader, absent for none: KADR_JS_RUNTIME when set, valid UTF-8
// and not blank (trimmed, otherwise as written; "none" in any case switches it off), else "deno"
// when Deno 2.3.0 or newer is on the search path, else "node" for Node.js 22.0.0 or newer.
[[nodiscard]] std::optional<std::string> resolve_js_runtime();
// The same with the time each version query may take; past it the query counts as failed.
[[nodiscard]] std::optional<std::string> resolve_js_runtime(std::chrono::milliseconds probe_limit);

// Whether `program --version`, found through the search path, ends with exit code 0 and prints a
// version (on standard output, or on standard error when standard output is empty) that is at
// least `minimum`.
[[nodiscard]] bool command_version_at_least(const std::string& program, Version minimum);
[[nodiscard]] bool command_version_at_least(const std::string& program, Version minimum,
                              std::chrono::milliseconds probe_limit);

// The version in the printed text: the first three runs of ASCII digits from the first digit on,
// wherever they stand; a missing third one reads as 0. Absent when there are fewer than two runs,
// a run does not fit in 64 bits, or the text is not UTF-8.
[[nodiscard]] std::optional<Version> parse_version_output(std::string_view text);

}  // namespace download
