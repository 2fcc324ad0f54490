/*
 * Picks a JavaScript runtime by running each candidate with --version and comparing what it prints
 * with a minimum version. Deno is tried completely, first by bare name and then in the extra
 * folders, before Node.js is tried the same way. The result is text: a bare name, or the name with
 * the program's path. The shorter overloads only fill in the default time limit and the platform's
 * extra folders.
 */
#include "download/js_runtime.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "download/process.hpp"
#include "download/environment_variables.hpp"
#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {
namespace {

// The whole run has to convert: 18446744073709551616, one past the 64-bit maximum, gives nullopt
// instead of a wrapped number.
std::optional<std::uint64_t> read_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// "deno 2.1.4 (x86_64)" gives 2, 1 and 4, since scanning stops at the third run. "v20" has a
// single run and is refused.
std::optional<Version> parse_version_output(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Runs of ASCII digits; every other byte (non-ASCII digits included) separates them.
  std::vector<std::string_view> runs;
  for (std::size_t i = 0; i < text.size() && runs.size() < 3;) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    runs.push_back(text.substr(start, i - start));
  }
  if (runs.size() < 2) return std::nullopt;

  Version version;
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  // With two runs, patch keeps the value a fresh Version has.
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const auto value = read_unsigned(runs[k]);
    if (!value) return std::nullopt;
    *parts[k] = *value;
  }
  return version;
}

bool command_version_at_least(const std::string& program, Version minimum,
                              std::chrono::milliseconds probe_limit) {
  const auto run = run_captured(program, {"--version"}, probe_limit);
  if (!succeeded(run)) return false;
  // Standard error counts only when standard output is completely empty.
  const std::string& printed = run->stdout_text.empty() ? run->stderr_text : run->stdout_text;
  const auto found = parse_version_output(printed);
  return found && *found >= minimum;
}

bool command_version_at_least(const std::string& program, Version minimum) {
  return command_version_at_least(program, minimum, kProbeTimeLimit);
}

std::vector<std::filesystem::path> mac_program_folders_for(
    const std::optional<std::string>& path_variable) {
  // An unset or empty variable, or one equal to kLaunchdSearchPath, gets the extra folders; any
  // other value gets none.
  if (path_variable && !path_variable->empty() && *path_variable != kLaunchdSearchPath) return {};
  return {kMacProgramFolders.begin(), kMacProgramFolders.end()};
}

std::optional<std::string> resolve_js_runtime(
    std::chrono::milliseconds probe_limit, const std::vector<std::filesystem::path>& after_path) {
  return override_or(env_value(kJsRuntimeVariable.data()), [&]() -> std::optional<std::string> {
    // Node.js is asked only when Deno is missing or too old, on the search path and after it.
    const std::pair<std::string, Version> runtimes[] = {{"deno", kMinimumDenoVersion},
                                                        {"node", kMinimumNodeVersion}};
    // The limit applies to each probe, not to the search: two extra folders allow up to six
    // probes.
    for (const auto& [name, minimum] : runtimes) {
      if (command_version_at_least(name, minimum, probe_limit)) return name;
      for (const auto& folder : after_path) {
        const std::filesystem::path program = folder / name;
        // This spares starting a process for a missing program. A directory can pass the check
        // too, so the probe still decides.
        if (::access(program.c_str(), X_OK) != 0) continue;
        if (command_version_at_least(program.native(), minimum, probe_limit)) {
          // Found in /x/bin, node is returned as "node:/x/bin/node".
          return name + ":" + program.native();
        }
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string> resolve_js_runtime(std::chrono::milliseconds probe_limit) {
  return resolve_js_runtime(probe_limit, platform::program_folders_after_path());
}

std::optional<std::string> resolve_js_runtime() { return resolve_js_runtime(kProbeTimeLimit); }

}  // namespace download
