#include "host/download_payload.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace host {
namespace {

using Json = nlohmann::ordered_json;

struct ToJson {
  Json operator()(const payload::Started& p) const {
    return {{"type", "started"}, {"id", p.id}, {"logPath", p.log_path}};
  }
  Json operator()(const payload::Status& p) const {
    return {{"type", "status"}, {"id", p.id}, {"message", p.message}};
  }
  Json operator()(const payload::Progress& p) const {
    return {{"type", "progress"},
            {"id", p.id},
            {"percent", p.percent},
            {"etaSeconds", p.eta_seconds},
            {"speedBytes", p.speed_bytes}};
  }
  Json operator()(const payload::Completed& p) const {
    Json output_path = nullptr;
    if (p.output_path) output_path = *p.output_path;
    return {{"type", "completed"},
            {"id", p.id},
            {"message", p.message},
            {"outputPath", std::move(output_path)}};
  }
  Json operator()(const payload::Cancelled& p) const {
    return {{"type", "cancelled"}, {"id", p.id}, {"message", p.message}};
  }
  Json operator()(const payload::Log& p) const {
    return {{"type", "log"}, {"id", p.id}, {"source", download::stream_name(p.source)}, {"line", p.line}};
  }
  Json operator()(const payload::Failed& p) const {
    return {{"type", "failed"}, {"id", p.id}, {"title", p.title}, {"message", p.message}};
  }
};

}  // namespace

std::string serialize_payload(const DownloadPayload& payload) {
  // Compact, with U+FFFD for any invalid UTF-8 instead of an exception.
  return std::visit(ToJson{}, payload).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> emit_download(AppHandle& app, DownloadPayload payload) {
  return app.emit(kDownloadStateEvent, serialize_payload(payload));
}

void emit_download_log(AppHandle& app, std::uint64_t id, std::string line) {
  (void)emit_download(app, payload::Log{id, download::OutputStream::Stdout, std::move(line)});
}

}  // namespace host
