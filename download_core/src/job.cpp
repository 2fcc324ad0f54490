#include "download/job.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "download/command_line.hpp"
#include "download/download_folder.hpp"
#include "download/cookie_browser.hpp"
#include "download/embedded_image.hpp"
#include "download/fetch_lock.hpp"
#include "download/js_runtime.hpp"
#include "download/named_file.hpp"
#include "download/process.hpp"
#include "download/progress.hpp"
#include "download/provisioning.hpp"
#include "download/proxy.hpp"
#include "download/run_folder.hpp"
#include "download/environment_variables.hpp"
#include "download/text.hpp"

namespace download {
namespace {

constexpr std::chrono::milliseconds kReceiveTimeout{100};
// How often the unfinished files' bytes on disk are looked at.
constexpr std::chrono::seconds kDiskLookInterval{1};

// yt-dlp ends with this code when it stops at the download limit of its command line: the one
// download asked for is done.
constexpr int kExitDownloadLimitReached = 101;

using Report = std::function<void(DownloadUpdate)>;

// Everything the job decides about the machine before it starts the downloader.
struct Environment {
  // The private temporary folder, held open; its `usual_refused` says why it is not the usual one.
  PrivateTempDir temp_dir;
  std::filesystem::path binary;
  std::filesystem::path download_dir;
  std::optional<std::string> proxy;
  std::optional<std::string> js_runtime;
  std::optional<std::string> cookie_browser;
  bool cookies_override_set = false;  // KADR_COOKIES_BROWSER present, whatever its value

  // One diagnostic line per decision, in the order they are announced.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> lines;
    if (temp_dir.usual_refused) {
      lines.push_back(fmt::format("[binary] temporary folder {}; using {} for this process",
                                  *temp_dir.usual_refused, path_display(temp_dir.path)));
    }
    lines.push_back(fmt::format("[binary] using embedded yt-dlp {}", path_display(binary)));
    // The address as shown may end in nothing (a bare "user@"): no white space at the line's end.
    lines.push_back(proxy ? std::string(text::trim_white_space(fmt::format(
                                "[network] using proxy {}", proxy_for_display(*proxy))))
                          : std::string("[network] no proxy detected"));
    lines.emplace_back("[network] impersonating chrome");
    if (cookie_browser) {
      lines.push_back(fmt::format("[auth] using browser cookies from {}", *cookie_browser));
    } else if (!cookies_override_set && !js_runtime) {
      lines.emplace_back(
          "[auth] automatic browser cookies skipped: no supported JavaScript runtime detected");
    } else {
      lines.emplace_back("[auth] browser cookies are not configured");
    }
    lines.push_back(js_runtime ? fmt::format("[runtime] using JavaScript runtime {}", *js_runtime)
                               : std::string("[runtime] no JavaScript runtime detected"));
    return lines;
  }
};

// The resolvers in their fixed order, then the download folder made. Sends nothing.
std::expected<Environment, DownloadError> resolve_environment() {
  if (embedded_downloader_image().empty()) {
    return std::unexpected(DownloadError(error::UnsupportedPlatform{}));
  }
  auto temp_dir = private_temp_dir();
  if (!temp_dir) {
    return std::unexpected(DownloadError(error::PrepareBinary{std::move(temp_dir.error())}));
  }
  auto binary = resolve_embedded_yt_dlp_binary(*temp_dir);
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto download_dir = resolve_download_dir();
  if (!download_dir) return std::unexpected(std::move(download_dir.error()));

  std::optional<std::string> proxy = resolve_proxy_url();
  std::optional<std::string> js_runtime = resolve_js_runtime();
  const std::optional<std::string> cookies_override = env_value(kCookiesBrowserVariable.data());
  std::optional<std::string> cookie_browser =
      cookie_browser_for(cookies_override, js_runtime.has_value(), kProbeTimeLimit);
  Environment environment{.temp_dir = std::move(*temp_dir),
                          .binary = std::move(*binary),
                          .download_dir = std::move(*download_dir),
                          .proxy = std::move(proxy),
                          .js_runtime = std::move(js_runtime),
                          .cookie_browser = std::move(cookie_browser),
                          .cookies_override_set = cookies_override.has_value()};

  if (auto created = create_download_dir(environment.download_dir); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return environment;
}

// The downloader while it runs: its private temporary folder (declared first, so it goes last,
// once the child is gone), the child and the receiving end of its two readers.
struct RunningDownloader {
  RunFolder folder;
  PartialFolder partial;
  Child child;
  OutputReceiver output;
};

// Starts the downloader and its two output readers, with the stage texts on the way. The child's
// temporary folder is `folder`: whatever it unpacks there goes when the run ends.
std::expected<RunningDownloader, DownloadError> start_downloader(const Environment& environment,
                                                                 RunFolder folder,
                                                                 PartialFolder partial,
                                                                 std::string_view url,
                                                                 const Report& report) {
  std::optional<std::filesystem::path> proxy_options;
  if (environment.proxy) {
    auto written = folder.write_private_file("proxy.conf", proxy_options_text(*environment.proxy));
    if (!written) return std::unexpected(DownloadError(error::PrepareBinary{std::move(written.error())}));
    proxy_options = std::move(*written);
  }
  const std::vector<std::string> args =
      downloader_arguments({std::move(proxy_options), environment.cookie_browser,
                            environment.js_runtime, partial.path(), std::string(url)});
  // The downloader must not go on without us, however we end.
  auto child =
      Child::spawn(environment.binary.native(), args,
                   SpawnOptions{.environment_changes = {{"TMPDIR", folder.path().native()}},
                                .group_ends_with_us = true});
  if (!child) {
    return std::unexpected(
        DownloadError(error::Spawn{path_display(environment.binary), std::move(child.error())}));
  }
  report(update::Status{status::kStarting});

  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  if (!out.valid()) {
    // Nothing will read its output; let it finish on its own without leaving a zombie.
    child->reap_in_background(folder.hand_over_removal());
    return std::unexpected(DownloadError(error::MissingStdout{}));
  }
  report(update::Status{status::kFetchingInfo});

  auto [sender, receiver] = OutputChannel::create();
  auto started = spawn_output_reader(std::move(out), OutputStream::Stdout, OutputSender(sender));
  if (started && err.valid()) {
    started = spawn_output_reader(std::move(err), OutputStream::Stderr, std::move(sender));
  }
  if (!started) {
    // Output nobody reads would stall the downloader on a full pipe: stop it now.
    (void)child->kill_group();
    (void)child->wait();
    return std::unexpected(DownloadError(error::ReadOutput{std::move(started.error())}));
  }
  // The job keeps no sending end (the one left here goes with this scope): disconnection then
  // means both readers are done.
  return RunningDownloader{std::move(folder), std::move(partial), std::move(*child),
                           std::move(receiver)};
}

// Turns progress samples into progress updates: "Загрузка…" once at the first sample with
// metrics, and a percent that never goes down.
class ProgressTracker {
 public:
  void on_sample(const ProgressSample& sample, const Report& report) {
    if (!progress_has_metrics(sample)) return;
    if (!downloading_announced_) {
      report(update::Status{status::kDownloading});
      downloading_announced_ = true;
    }
    const double percent = compute_progress_percent(sample);
    if (!std::isfinite(percent)) return;
    // The average speed since the download began.
    const double speed = sample.elapsed_seconds > 0.0
                             ? std::max(0.0, sample.downloaded_bytes / sample.elapsed_seconds)
                             : 0.0;
    const double eta = compute_eta_seconds(sample, speed);
    highest_percent_ = std::max(highest_percent_, percent);
    report(update::Progress{highest_percent_, eta, speed});
  }

  [[nodiscard]] double highest_percent() const noexcept { return highest_percent_; }

 private:
  bool downloading_announced_ = false;
  double highest_percent_ = 0.0;
};

// Tells a server that stopped sending from a slow one: the bytes (or fragments) the downloader
// has must keep growing while the download runs.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StallWatch(const JobLimits& limits) : limits_(limits) {}

  // After the tracker has taken the sample: `highest_percent` is where the download stands.
  void on_sample(const ProgressSample& sample, double highest_percent, Clock::time_point now) {
    if (highest_percent >= 100.0) {
      armed_ = false;  // the file is whole; what follows is the downloader's own finishing
      finished_ = true;
      return;
    }
    if (!progress_has_metrics(sample)) return;
    const double fragment = sample.fragments ? sample.fragments->fragment_index : 0.0;
    if (!armed_ || sample.downloaded_bytes > bytes_ || fragment > fragment_) {
      armed_ = true;
      bytes_ = std::max(bytes_, sample.downloaded_bytes);
      fragment_ = std::max(fragment_, fragment);
      last_growth_ = now;
      reported_since_growth_ = false;
    } else {
      reported_since_growth_ = true;
    }
  }

  // The bytes of the unfinished files on disk, looked at now and then: a server that answers every
  // request short makes the downloader ask again and again without a line of progress, and only
  // the disk shows that nothing comes.
  // The first look only takes what an earlier try left there; watched from the first growth on.
  void on_disk(long long bytes, Clock::time_point now) {
    if (finished_) return;
    if (!disk_seen_) {
      disk_seen_ = true;
      disk_bytes_ = bytes;
      return;
    }
    if (bytes > disk_bytes_) {
      disk_bytes_ = bytes;
      armed_ = true;
      watching_disk_ = true;
      last_growth_ = now;
      reported_since_growth_ = false;
    }
  }

  [[nodiscard]] bool stalled(Clock::time_point now) const {
    if (!armed_) return false;
    const auto still = now - last_growth_;
    return still >= limits_.silence ||
           ((reported_since_growth_ || watching_disk_) && still >= limits_.without_new_bytes);
  }

 private:
  JobLimits limits_;
  bool armed_ = false;
  double bytes_ = 0.0;
  double fragment_ = 0.0;
  Clock::time_point last_growth_{};
  bool reported_since_growth_ = false;
  long long disk_bytes_ = 0;
  bool disk_seen_ = false;
  bool watching_disk_ = false;
  bool finished_ = false;
};

// What the downloader's output said, besides what was reported on the way.
struct OutputSummary {
  std::string stderr_text;                // every error-stream line, trimmed
  std::optional<std::string> named_file;  // the last finished file named on standard output
  std::optional<std::string> last_error;  // the last "ERROR:" line of the error stream
};

// Ends the downloader with everything it started, once it may no longer run.
void stop_downloader(RunningDownloader& downloader, const DownloadController& controller) {
  (void)downloader.child.kill_group();
  controller.set_process_group(0);
  (void)downloader.child.wait();
}

// One line of the downloader's output: what it says for the result (the error standard error
// ends with, the file standard output names), then the progress it shows or the line itself for
// the report.
void take_line(const OutputLine& line, OutputSummary& summary, ProgressTracker& progress,
               StallWatch& stall, const Report& report) {
  const std::string_view trimmed = text::trim_white_space(line.text);
  if (line.stream == OutputStream::Stderr) {
    std::string& stderr_text = summary.stderr_text;
    if (!stderr_text.empty()) stderr_text.push_back('\n');
    stderr_text.append(trimmed);
    if (trimmed.starts_with("ERROR:")) {
      // The downloader may return the cursor inside the line ("ERROR: \r[download] ...") to
      // write over a progress display; what a terminal shows is the line without it.
      std::string reason(trimmed);
      std::erase(reason, '\r');
      summary.last_error = std::move(reason);
    }
  }
  if (trimmed.empty()) return;
  if (line.stream == OutputStream::Stdout) {
    // An unfinished file is never the one a download ends with.
    if (auto named = file_named_by(trimmed); named && !named->ends_with(".part")) {
      summary.named_file = std::move(named);
    }
  }

  if (const std::optional<ProgressSample> sample = parse_progress_line(trimmed)) {
    progress.on_sample(*sample, report);
    stall.on_sample(*sample, progress.highest_percent(), StallWatch::Clock::now());
  } else {
    report(update::Output{OutputLine{std::string(trimmed), line.stream}});
  }
}

// Hands every line to the report until both streams end; returns what the output said. Checks the
// cancel flag before every receive.
std::expected<OutputSummary, DownloadError> receive_output(RunningDownloader& downloader,
                                                         const DownloadController& controller,
                                                         const JobLimits& limits,
                                                         const Report& report) {
  OutputSummary summary;
  ProgressTracker progress;
  StallWatch stall(limits);
  StallWatch::Clock::time_point last_disk_look{};
  // A cancel wakes the receive below, so the flag is seen at once rather than at the time-out.
  controller.set_wake(downloader.output.interrupter());
  struct Unset {
    const DownloadController& controller;
    ~Unset() { controller.set_wake({}); }
  } unset{controller};
  for (;;) {
    if (controller.is_cancelled()) {
      // The whole group goes: helpers the downloader started must not outlive the cancel.
      stop_downloader(downloader, controller);
      return std::unexpected(DownloadError(error::Cancelled{}));
    }
    if (stall.stalled(StallWatch::Clock::now())) {
      // Left alone it would wait for minutes, or ask the server again and again without end.
      stop_downloader(downloader, controller);
      return std::unexpected(DownloadError(error::Stalled{}));
    }
    if (const auto now = StallWatch::Clock::now(); now - last_disk_look >= kDiskLookInterval) {
      stall.on_disk(downloader.partial.bytes(), now);
      last_disk_look = now;
    }
    ReceiveResult received = downloader.output.receive_for(kReceiveTimeout);
    if (std::holds_alternative<ReceiveTimeout>(received)) continue;
    if (std::holds_alternative<Disconnected>(received)) return summary;
    OutputItem& item = std::get<OutputItem>(received);
    if (auto* failure = std::get_if<SystemError>(&item)) {
      // The child is left to end by itself as its pipes close; it is reaped in the background,
      // and its temporary folder goes after it.
      controller.set_process_group(0);
      downloader.child.reap_in_background(downloader.folder.hand_over_removal());
      return std::unexpected(DownloadError(error::ReadOutput{std::move(*failure)}));
    }
    take_line(std::get<OutputLine>(item), summary, progress, stall, report);
  }
}

// Waits for the downloader once its output has ended and turns the exit into the result.
std::expected<std::filesystem::path, DownloadError> finish(RunningDownloader& downloader,
                                                           const Environment& environment,
                                                           long long started_ns,
                                                           OutputSummary output,
                                                           const Report& report) {
  report(update::Status{status::kFinishing});
  auto exit_status = downloader.child.wait();
  if (!exit_status) {
    return std::unexpected(DownloadError(error::Wait{std::move(exit_status.error())}));
  }
  const int code = exit_status->code();
  report(update::Exited{code});

  const std::filesystem::path& folder = environment.download_dir;
  if (code == 0 || code == kExitDownloadLimitReached) {
    // The downloader ends this way after a failed download too (the limit counts attempts), and
    // after a link that had nothing to download: only a file of this download is a success.
    PartialFolder& partial = downloader.partial;
    if (auto finished = file_saved_by_download(partial.path(), output.named_file, started_ns)) {
      // Into the download folder by us, never by the downloader: nothing planted there is
      // followed or replaced.
      auto saved = move_into_folder(partial.fd(), finished->filename().native(), folder);
      if (!saved) return std::unexpected(DownloadError(error::SaveFile{folder, std::move(saved.error())}));
      partial.remove();
      return *saved;
    }
    if (output.last_error) {
      return std::unexpected(
          DownloadError(error::ProcessFailed{code, std::move(output.last_error), folder}));
    }
    return std::unexpected(DownloadError(error::NothingSaved{folder}));
  }
  std::optional<std::string> collected;
  if (!text::trim_white_space(output.stderr_text).empty()) collected = std::move(output.stderr_text);
  return std::unexpected(DownloadError(error::ProcessFailed{code, std::move(collected), folder}));
}

}  // namespace

std::expected<std::filesystem::path, DownloadError> download_blocking_with_controller(
    std::string_view url, const DownloadController& controller,
    const std::function<void(DownloadUpdate)>& on_update) {
  return download_blocking_with_limits(url, controller, on_update, JobLimits{});
}

std::expected<std::filesystem::path, DownloadError> download_blocking_with_limits(
    std::string_view url, const DownloadController& controller,
    const std::function<void(DownloadUpdate)>& on_update, const JobLimits& limits) {
  const std::string_view link = text::trim_white_space(url);
  if (link.empty()) return std::unexpected(DownloadError(error::EmptyUrl{}));

  auto environment = resolve_environment();
  if (!environment) return std::unexpected(std::move(environment.error()));
  // Held until the run is over, whichever way it ends. Without a lock file (a private folder that
  // refuses one) the download goes on unguarded rather than not at all.
  std::optional<FetchLock> fetching;
  if (auto lock = FetchLock::try_take(environment->temp_dir, link,
                                      environment->download_dir)) {
    if (!lock->has_value()) {
      return std::unexpected(DownloadError(error::AlreadyDownloading{environment->download_dir}));
    }
    fetching.emplace(std::move(**lock));
  }
  // A private temporary folder for the downloader, made before anything is sent.
  auto folder = RunFolder::create(environment->temp_dir);
  if (!folder) {
    return std::unexpected(DownloadError(error::PrepareBinary{std::move(folder.error())}));
  }
  // Where this link's download is made, and an earlier try's unfinished file waits.
  auto partials = partial_downloads_dir();
  if (!partials) return std::unexpected(DownloadError(error::PrepareBinary{std::move(partials.error())}));
  sweep_partial_folders(*partials, environment->temp_dir, kPartialKeptFor);
  auto partial = PartialFolder::open(
      *partials, std::string(kPartialFolderPrefix) + FetchLock::key_for(link, environment->download_dir));
  if (!partial) return std::unexpected(DownloadError(error::PrepareBinary{std::move(partial.error())}));

  for (std::string& line : environment->diagnostics()) {
    on_update(update::Output{OutputLine{std::move(line), OutputStream::Stdout}});
  }

  // Files of the folder written before this moment are not this download's.
  const long long started_ns = file_clock_now_ns();
  auto downloader =
      start_downloader(*environment, std::move(*folder), std::move(*partial), url, on_update);
  if (!downloader) return std::unexpected(std::move(downloader.error()));
  // Cleared before every reaping below: a group id is never signalled once it may be reused.
  controller.set_process_group(downloader->child.pid());
  auto output = receive_output(*downloader, controller, limits, on_update);
  if (!output) return std::unexpected(std::move(output.error()));
  controller.set_process_group(0);
  return finish(*downloader, *environment, started_ns, std::move(*output), on_update);
}

}  // namespace download
