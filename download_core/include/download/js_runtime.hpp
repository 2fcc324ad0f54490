#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// when Deno 2.3.0 or newer is on the search path, else "node" for Node.js 22.0.0 or newer. On a Mac
// each is then also looked for in the folders of mac_program_folders_for; one found there is named
// with its path as the downloader takes it, "deno:/opt/homebrew/bin/deno".
[[nodiscard]] std::optional<std::string> resolve_js_runtime();
// The same with the time each version query may take; past it the query counts as failed.
[[nodiscard]] std::optional<std::string> resolve_js_runtime(std::chrono::milliseconds probe_limit);
// The same with the folders searched after the search path given.
[[nodiscard]] std::optional<std::string> resolve_js_runtime(
    std::chrono::milliseconds probe_limit, const std::vector<std::filesystem::path>& after_path);

// Where Mac users' package managers put programs: Homebrew on Apple silicon, then on Intel Macs.
inline constexpr std::array<std::string_view, 2> kMacProgramFolders = {"/opt/homebrew/bin",
                                                                       "/usr/local/bin"};
// launchd's search path, which an application started from the Finder or the Dock gets.
inline constexpr std::string_view kLaunchdSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// The folders of kMacProgramFolders to search after PATH on a Mac: all of them when PATH is
// launchd's (or unset or empty), which names none of them; none when PATH is one the user set,
// which is theirs to decide.
[[nodiscard]] std::vector<std::filesystem::path> mac_program_folders_for(
    const std::optional<std::string>& path_variable);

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
