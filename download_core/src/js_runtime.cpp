#include "download/js_runtime.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "download/process.hpp"
#include "download/environment_variables.hpp"
#include "download/text.hpp"

namespace download {
namespace {

std::optional<std::uint64_t> read_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version_output(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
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
  const std::string& printed = run->stdout_text.empty() ? run->stderr_text : run->stdout_text;
  const auto found = parse_version_output(printed);
  return found && *found >= minimum;
}

bool command_version_at_least(const std::string& program, Version minimum) {
  return command_version_at_least(program, minimum, kProbeTimeLimit);
}

std::optional<std::string> resolve_js_runtime(std::chrono::milliseconds probe_limit) {
  return override_or(env_value(kJsRuntimeVariable.data()), [&]() -> std::optional<std::string> {
    // Node.js is asked only when Deno is missing or too old.
    if (command_version_at_least("deno", kMinimumDenoVersion, probe_limit)) return "deno";
    if (command_version_at_least("node", kMinimumNodeVersion, probe_limit)) return "node";
    return std::nullopt;
  });
}

std::optional<std::string> resolve_js_runtime() { return resolve_js_runtime(kProbeTimeLimit); }

}  // namespace download
