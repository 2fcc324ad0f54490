#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

// The "download://state" payloads as the page reads them from the host's JSON.
namespace page {

namespace payload {
struct Started {
  std::uint64_t id = 0;
  std::string log_path;
};
struct Status {
  std::uint64_t id = 0;
  std::string message;
};
// Numbers the host could not write (not finite, sent as null) or left out read as 0, "unknown".
struct Progress {
  std::uint64_t id = 0;
  double percent = 0;
  double eta_seconds = 0;
  double speed_bytes = 0;
};
struct Completed {
  std::uint64_t id = 0;
  std::string message;
  std::optional<std::string> output_path;
};
struct Cancelled {
  std::uint64_t id = 0;
  std::string message;
};
struct Log {
  std::uint64_t id = 0;
  std::string source;  // "stdout" or "stderr"; shown as it comes
  std::string line;
};
struct Failed {
  std::uint64_t id = 0;
  std::string title;
  std::string message;
};
}  // namespace payload

using DownloadPayload =
    std::variant<payload::Started, payload::Status, payload::Progress, payload::Completed,
                 payload::Cancelled, payload::Log, payload::Failed>;

// The payload, or nothing for what is not a well-formed payload of a known type (not an object,
// no "type", an id that is not a non-negative whole number, a text key missing or not text),
// which the page then ignores. Keys beyond the ones used are ignored.
// A template so that nothing converts into a JSON value on the way: a string given here would
// become a JSON string, not the payload it holds.
template <typename Json>
concept JsonValue = std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>;
template <JsonValue Json>
[[nodiscard]] std::optional<DownloadPayload> read_payload(const Json& json);
// The same from the JSON text; text that is not JSON gives nothing.
[[nodiscard]] std::optional<DownloadPayload> read_payload(std::string_view json_text);

[[nodiscard]] std::uint64_t payload_id(const DownloadPayload& payload);

}  // namespace page
