#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download/output_capture.hpp"
#include "host/app_handle.hpp"

namespace host {

// The event that carries everything the page learns about a download.
inline constexpr std::string_view kDownloadStateEvent = "download://state";

// The variants of DownloadPayload. Field order is the order of the keys on the wire; texts are
// UTF-8 (paths already converted with U+FFFD for invalid bytes).
namespace payload {
struct Started {
  std::uint64_t id = 0;
  std::string log_path;
};
struct Status {
  std::uint64_t id = 0;
  std::string message;
};
struct Progress {
  std::uint64_t id = 0;
  double percent = 0;
  double eta_seconds = 0;
  double speed_bytes = 0;
};
struct Completed {
  std::uint64_t id = 0;
  std::string message;
  std::optional<std::string> output_path;  // null on the wire when absent
};
struct Cancelled {
  std::uint64_t id = 0;
  std::string message;
};
struct Log {
  std::uint64_t id = 0;
  download::OutputStream source = download::OutputStream::Stdout;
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

// The payload's wire form: one compact JSON object, "type" first, then the keys in field order.
// Numbers that are not finite are written as null; invalid UTF-8 in a text becomes U+FFFD.
std::string serialize_payload(const DownloadPayload& payload);

// Sends the payload under "download://state"; on failure gives the shell's text.
[[nodiscard]] std::expected<void, std::string> emit_download(AppHandle& app,
                                                           DownloadPayload payload);

// Sends one host line as a "log" payload from standard output; a failure is ignored.
void emit_download_log(AppHandle& app, std::uint64_t id, std::string line);

}  // namespace host
