#include "host/commands.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "download/errors.hpp"
#include "download/process.hpp"
#include "download/report_lines.hpp"
#include "download/text.hpp"
#include "host/download_payload.hpp"
#include "host/texts.hpp"
#include "platform/platform.hpp"

namespace host {
namespace {

// Everything a download worker owns while it runs.
struct WorkerContext {
  AppHandlePtr app;
  AppState state;
  std::uint64_t id;
  std::string link;
  download::DownloadController controller;
  DownloadJob job;
};

// Turns each report of the job into one log line and one payload; a failed emission is ignored.
struct ReportUpdate {
  AppHandle& app;
  const AppState& state;
  std::uint64_t id;

  void operator()(const download::update::Status& status) const {
    state.append_log_line(fmt::format(texts::kLogStatus, status.text));
    (void)emit_download(app, payload::Status{id, std::string(status.text)});
  }
  void operator()(const download::update::Progress& progress) const {
    state.append_log_line(download::progress_log_line(progress));
    (void)emit_download(
        app, payload::Progress{id, progress.percent, progress.eta_seconds, progress.speed_bytes});
  }
  void operator()(download::update::Output& output) const {
    state.append_log_line(download::output_log_line(output.line));
    (void)emit_download(app, payload::Log{id, output.line.stream, std::move(output.line.text)});
  }
  void operator()(const download::update::Exited&) const {
    // The result that follows says all there is to say about the exit.
  }
};

// The log line and the final payload of a failure, whether the job failed or never started.
void report_failure(AppHandle& app, const AppState& state, std::uint64_t id, std::string message) {
  state.append_log_line(fmt::format(texts::kLogError, message));
  (void)emit_download(app, payload::Failed{id, std::string(texts::kFailedTitle), std::move(message)});
}

// The log line and the final payload for the job's result.
void report_result(AppHandle& app, const AppState& state, std::uint64_t id,
                   const std::expected<std::filesystem::path, download::DownloadError>& result) {
  if (result) {
    // The page gets the path as it is; the log line shows it escaped, so a name with a line feed
    // cannot add a line of its own to the log.
    std::string output = download::path_display(*result);
    state.append_log_line(fmt::format(texts::kLogSuccess, text::escape_controls(output)));
    (void)emit_download(app,
                        payload::Completed{id, std::string(texts::kCompleted), std::move(output)});
  } else if (result.error().is<download::error::Cancelled>()) {
    state.append_log_line(texts::kLogCancelled);
    (void)emit_download(app, payload::Cancelled{id, std::string(texts::kCancelled)});
  } else {
    report_failure(app, state, id, result.error().message());
  }
}

void run_download_worker(WorkerContext context) {
  AppHandle& app = *context.app;
  const AppState& state = context.state;
  const std::uint64_t id = context.id;

  state.append_log_line(texts::kLogAccepted);
  state.append_log_line(texts::kLogBootstrap);
  emit_download_log(app, id, std::string(texts::kLogBootstrap));

  const ReportUpdate report{app, state, id};
  const std::function<void(download::DownloadUpdate)> on_update =
      [&report](download::DownloadUpdate update) { std::visit(report, update); };
  const auto result = context.job(context.link, context.controller, on_update);

  // The final payload goes out while the slot is still taken: a new start cannot slip in between.
  report_result(app, state, id, result);
  state.finish_download(id);
}

}  // namespace

std::expected<void, CommandError> start_download(const AppHandlePtr& app, const AppState& state,
                                                 std::string_view url,
                                                 const DownloadRunner& runner) {
  const std::string_view link = text::trim_white_space(url);
  if (link.empty()) return std::unexpected(CommandError(CommandFailure::EmptyUrl));
  // The downloader gets the link as a C string, which would end at the first NUL.
  if (link.find('\0') != std::string_view::npos) {
    return std::unexpected(CommandError(CommandFailure::UrlInvalidCharacter));
  }

  auto begun = state.begin_download();
  if (!begun) return std::unexpected(std::move(begun.error()));
  const std::uint64_t id = begun->id;

  auto log_path = state.start_download_log(id, link);
  if (!log_path) {
    state.finish_download(id);
    return std::unexpected(std::move(log_path.error()));
  }

  if (auto sent = emit_download(*app, payload::Started{id, std::move(*log_path)}); !sent) {
    state.finish_download(id);
    return std::unexpected(CommandError(CommandFailure::EventNotSent, std::move(sent.error())));
  }

  WorkerContext context{.app = app,
                        .state = state,
                        .id = id,
                        .link = std::string(link),
                        .controller = std::move(begun->controller),
                        .job = runner.job};
  auto started = runner.start_thread(
      [context = std::move(context)]() mutable { run_download_worker(std::move(context)); });
  if (!started) {
    // "started" is out already, so the page follows this id: end the download the way any
    // download ends, with a log line and a final payload, and only then free the slot.
    CommandError error(CommandFailure::WorkerNotStarted, started.error().text());
    report_failure(*app, state, id, error.message());
    state.finish_download(id);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, CommandError> cancel_download(const AppState& state) {
  return state.cancel_active_download();
}

void reveal_downloaded_file(std::string_view path, CommandReply reply,
                            const ThreadStarter& start_thread) {
  const std::string_view trimmed = text::trim_white_space(path);
  if (trimmed.empty()) {
    reply(std::unexpected(CommandError(CommandFailure::PathMissing)));
    return;
  }
  // A C string ends at the first NUL: such a path would name another entry (its beginning).
  if (trimmed.find('\0') != std::string_view::npos) {
    reply(std::unexpected(CommandError(CommandFailure::FileNotFound, std::string(trimmed))));
    return;
  }

  // The status too: a file on a stalled network mount must not freeze the window.
  auto reveal = [trimmed = std::string(trimmed)]() -> std::expected<void, CommandError> {
    const std::filesystem::path entry{trimmed};
    struct stat status {};
    if (::stat(entry.c_str(), &status) != 0) {
      return std::unexpected(CommandError(CommandFailure::FileNotFound, trimmed));
    }
    if (auto shown = platform::reveal_in_file_manager(entry); !shown) {
      return std::unexpected(
          CommandError(CommandFailure::FileManagerFailed, std::move(shown.error())));
    }
    return {};
  };
  auto started = start_thread([reveal = std::move(reveal), reply]() { reply(reveal()); });
  if (!started) {
    reply(std::unexpected(CommandError(CommandFailure::FileManagerFailed,
                                       fmt::format(texts::kFileManagerNotOpened, started.error().text()))));
  }
}

}  // namespace host
