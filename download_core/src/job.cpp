#include "download/job.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "download/command_line.hpp"
#include "download/cookie_browser.hpp"
#include "download/js_runtime.hpp"
#include "download/process.hpp"
#include "download/progress.hpp"
#include "download/provisioning.hpp"
#include "download/proxy.hpp"
#include "download/text.hpp"

namespace download {
namespace {

constexpr std::chrono::milliseconds kReceiveTimeout{100};

}  // namespace

std::expected<std::filesystem::path, DownloadError> download_blocking_with_controller(
    std::string_view url, const DownloadController& controller,
    const std::function<void(DownloadUpdate)>& on_update) {
  if (trim_white_space(url).empty()) return std::unexpected(DownloadError(error::EmptyUrl{}));

  auto binary = resolve_embedded_yt_dlp_binary();
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto download_dir = resolve_download_dir();
  if (!download_dir) return std::unexpected(std::move(download_dir.error()));
  const std::optional<std::string> proxy = resolve_proxy_url();
  const std::optional<std::string> js_runtime = resolve_js_runtime();
  const bool cookies_override_set = std::getenv("KADR_COOKIES_BROWSER") != nullptr;
  const std::optional<std::string> cookie_browser = resolve_cookie_browser(js_runtime.has_value());

  if (auto created = create_download_dir(*download_dir); !created) {
    return std::unexpected(std::move(created.error()));
  }

  const auto say = [&](std::string text) {
    on_update(update::Output{OutputLine{std::move(text), OutputStream::Stdout}});
  };
  const auto announce = [&](std::string_view text) { on_update(update::Status{text}); };

  say(fmt::format("[binary] using embedded yt-dlp {}", path_display(*binary)));
  if (proxy) {
    say(fmt::format("[network] using proxy {}", proxy_for_display(*proxy)));
  } else {
    say("[network] no proxy detected");
  }
  say("[network] impersonating chrome");
  if (cookie_browser) {
    say(fmt::format("[auth] using browser cookies from {}", *cookie_browser));
  } else if (!cookies_override_set && !js_runtime) {
    say("[auth] automatic browser cookies skipped: no supported JavaScript runtime detected");
  } else {
    say("[auth] browser cookies are not configured");
  }
  if (js_runtime) {
    say(fmt::format("[runtime] using JavaScript runtime {}", *js_runtime));
  } else {
    say("[runtime] no JavaScript runtime detected");
  }

  const std::vector<std::string> args = downloader_arguments(
      {proxy, cookie_browser, js_runtime, *download_dir, std::string(url)});
  auto child = Child::spawn(binary->native(), args, SpawnOptions{});
  if (!child) {
    return std::unexpected(
        DownloadError(error::Spawn{path_display(*binary), std::move(child.error())}));
  }
  announce(status::kStarting);

  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  if (!out.valid()) {
    // Nothing will read its output; let it finish on its own without leaving a zombie.
    child->reap_in_background();
    return std::unexpected(DownloadError(error::MissingStdout{}));
  }
  announce(status::kFetchingInfo);

  auto [sender, receiver] = OutputChannel::create();
  spawn_output_reader(std::move(out), OutputStream::Stdout, OutputSender(sender));
  if (err.valid()) spawn_output_reader(std::move(err), OutputStream::Stderr, std::move(sender));
  {
    // The job keeps no sending end: disconnection then means both readers are done.
    [[maybe_unused]] OutputSender dropped = std::move(sender);
  }

  std::string stderr_text;
  bool downloading_announced = false;
  double highest_percent = 0.0;
  for (;;) {
    if (controller.is_cancelled()) {
      // The whole group goes: helpers the downloader started must not outlive the cancel.
      (void)child->kill_group();
      (void)child->wait();
      return std::unexpected(DownloadError(error::Cancelled{}));
    }
    ReceiveResult received = receiver.receive_for(kReceiveTimeout);
    if (std::holds_alternative<ReceiveTimeout>(received)) continue;
    if (std::holds_alternative<Disconnected>(received)) break;
    OutputItem& item = std::get<OutputItem>(received);
    if (auto* failure = std::get_if<SystemError>(&item)) {
      // The child is left to end by itself as its pipes close; it is reaped in the background.
      child->reap_in_background();
      return std::unexpected(DownloadError(error::ReadOutput{std::move(*failure)}));
    }
    OutputLine& line = std::get<OutputLine>(item);
    const std::string_view trimmed = trim_white_space(line.text);
    if (line.stream == OutputStream::Stderr) {
      if (!stderr_text.empty()) stderr_text.push_back('\n');
      stderr_text.append(trimmed);
    }
    if (trimmed.empty()) continue;

    const std::optional<ProgressSample> sample = parse_progress_line(trimmed);
    if (!sample) {
      on_update(update::Output{OutputLine{std::string(trimmed), line.stream}});
      continue;
    }
    if (!progress_has_metrics(*sample)) continue;
    if (!downloading_announced) {
      announce(status::kDownloading);
      downloading_announced = true;
    }
    const double percent = compute_progress_percent(*sample);
    if (!std::isfinite(percent)) continue;
    const double speed = sample->elapsed_seconds > 0.0
                             ? std::max(0.0, sample->downloaded_bytes / sample->elapsed_seconds)
                             : 0.0;
    const double eta = compute_eta_seconds(*sample, speed);
    highest_percent = std::max(highest_percent, percent);
    on_update(update::Progress{highest_percent, eta, speed});
  }

  announce(status::kFinishing);
  auto exit_status = child->wait();
  if (!exit_status) return std::unexpected(DownloadError(error::Wait{std::move(exit_status.error())}));
  const int code = exit_status->code();
  on_update(update::Exited{code});

  if (code == 0 || code == 101) {
    if (auto newest = newest_file_in_dir(*download_dir)) return *newest;
    return *download_dir;
  }
  std::optional<std::string> collected;
  if (!trim_white_space(stderr_text).empty()) collected = std::move(stderr_text);
  return std::unexpected(DownloadError(error::ProcessFailed{code, std::move(collected)}));
}

}  // namespace download
