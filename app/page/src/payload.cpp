/*
 * Turns a JSON object from the host into a typed DownloadPayload, or into nothing when it does not
 * fit. Text is parsed first, while ready JSON values go straight to the shared read function, so
 * both ways follow the same rules. Type and id are checked before the fields of that type; texts
 * are required, but progress numbers fall back to 0.
 */
#include "page/payload.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace page {
namespace {

// 2^64: the first double past every 64-bit id.
constexpr double kIdLimit = 18446744073709551616.0;

// JSON libraries keep whole numbers as unsigned, signed or floating values, depending on how they
// were written or built, so the three forms are read apart. A negative number or another type
// gives no id.
template <typename Json>
std::optional<std::uint64_t> read_id(const Json& object) {
  const auto it = object.find("id");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->template get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->template get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  // "7.0" is the same number as 7; a fraction or a sign is not an id.
  if (it->is_number_float()) {
    const auto value = it->template get<double>();
    // The range is checked before the cast, since converting a double outside the target's range
    // is undefined. NaN fails the first comparison; 7.5 fails the last, as its floor is 7.
    if (value >= 0 && value < kIdLimit && std::floor(value) == value) {
      return static_cast<std::uint64_t>(value);
    }
  }
  return std::nullopt;
}

// Missing, null and not a string give the same empty result; an empty string is a value and
// passes.
template <typename Json>
std::optional<std::string> read_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// What a progress number means when it is missing or null: unknown, hence 0.
template <typename Json>
double read_number(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // A JSON value built in code can hold NaN or infinity, which would otherwise reach the page's
  // comparisons.
  const auto value = it->template get<double>();
  return std::isfinite(value) ? value : 0;
}

// A payload is read whole or refused: an unknown type or a required field that is missing gives
// nothing. Extra fields are ignored.
template <typename Json>
std::optional<DownloadPayload> read(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto type = read_text(json, "type");
  const auto id = read_id(json);
  if (!type || !id) return std::nullopt;

  if (*type == "started") {
    auto log_path = read_text(json, "logPath");
    if (!log_path) return std::nullopt;
    return payload::Started{*id, std::move(*log_path)};
  }
  if (*type == "status") {
    auto message = read_text(json, "message");
    if (!message) return std::nullopt;
    return payload::Status{*id, std::move(*message)};
  }
  if (*type == "progress") {
    // Cannot fail once type and id are there: with just "percent": 5 the result is 5, 0 and 0.
    return payload::Progress{*id, read_number(json, "percent"), read_number(json, "etaSeconds"),
                             read_number(json, "speedBytes")};
  }
  if (*type == "completed") {
    auto message = read_text(json, "message");
    // The key itself is required, though its value may be null: null means completed without a
    // path, while a missing key refuses the payload.
    const auto path = json.find("outputPath");
    if (!message || path == json.end()) return std::nullopt;
    if (path->is_null()) return payload::Completed{*id, std::move(*message), std::nullopt};
    if (!path->is_string()) return std::nullopt;
    return payload::Completed{*id, std::move(*message), path->template get<std::string>()};
  }
  if (*type == "cancelled") {
    auto message = read_text(json, "message");
    if (!message) return std::nullopt;
    return payload::Cancelled{*id, std::move(*message)};
  }
  if (*type == "log") {
    auto source = read_text(json, "source");
    auto line = read_text(json, "line");
    if (!source || !line) return std::nullopt;
    return payload::Log{*id, std::move(*source), std::move(*line)};
  }
  if (*type == "failed") {
    auto title = read_text(json, "title");
    auto message = read_text(json, "message");
    if (!title || !message) return std::nullopt;
    return payload::Failed{*id, std::move(*title), std::move(*message)};
  }
  return std::nullopt;
}

}  // namespace

template <JsonValue Json>
std::optional<DownloadPayload> read_payload(const Json& json) {
  return read(json);
}
// The template's body is in this source, so other sources can link only against the JSON types
// instantiated here; a further type needs its own line.
template std::optional<DownloadPayload> read_payload(const nlohmann::json&);
template std::optional<DownloadPayload> read_payload(const nlohmann::ordered_json&);

std::optional<DownloadPayload> read_payload(std::string_view json_text) {
  // No exceptions: text that does not parse gives a discarded value.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return read(json);
}

// Relies on each payload type having a member called id; a new type without one does not compile
// here.
std::uint64_t payload_id(const DownloadPayload& payload) {
  return std::visit([](const auto& p) { return p.id; }, payload);
}

}  // namespace page
