#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "download/errors.hpp"
#include "download/output_capture.hpp"

namespace download {

// Cancellation handle of one download. Copies share one flag, which only goes from false to true.
// Cancelling also wakes the job if it is waiting for the downloader's output, so it stops at once.
class DownloadController {
 public:
  static DownloadController create() { return DownloadController(); }
  void cancel() const {
    state_->cancelled.store(true, std::memory_order_seq_cst);
    std::lock_guard lock(state_->wake_mutex);
    if (state_->wake) state_->wake();
  }
  [[nodiscard]] bool is_cancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_seq_cst);
  }

  // While the job waits for output: what wakes it (empty: nothing to wake).
  void set_wake(std::function<void()> wake) const {
    std::lock_guard lock(state_->wake_mutex);
    state_->wake = std::move(wake);
  }

  // The downloader's process group while it may be signalled (from its start until just before
  // it is reaped), 0 otherwise: the last resort of a caller that cannot wait for the cancel to be
  // seen. The job sets it; reading it is async-signal-safe.
  void set_process_group(pid_t group) const noexcept { state_->group.store(group); }
  [[nodiscard]] pid_t process_group() const noexcept { return state_->group.load(); }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<pid_t> group{0};
    std::mutex wake_mutex;
    std::function<void()> wake;
  };
  DownloadController() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

// The four stage texts of a run, in their order.
namespace status {
inline constexpr std::string_view kStarting = "Запуск yt-dlp…";
inline constexpr std::string_view kFetchingInfo = "Получение информации о видео…";
inline constexpr std::string_view kDownloading = "Загрузка…";
inline constexpr std::string_view kFinishing = "Завершение…";
}  // namespace status

namespace update {
struct Status {
  std::string_view text;  // one of the status:: constants
  friend bool operator==(const Status&, const Status&) = default;
};
struct Progress {
  double percent;      // 0..100, never decreasing within a run
  double eta_seconds;  // 0: unknown
  double speed_bytes;  // bytes per second, 0: unknown
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Output {
  OutputLine line;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Exited {
  std::int32_t code;  // -1 when ended by a signal
  friend bool operator==(const Exited&, const Exited&) = default;
};
}  // namespace update

using DownloadUpdate = std::variant<update::Status, update::Progress, update::Output, update::Exited>;

// How long a download may go without new bytes before the job takes the server to have stopped
// sending, kills the downloader and fails with `Stalled`. Watched from the first progress that
// can give a percent until the download reaches 100 %: not while the downloader looks at the page
// before, nor while it finishes the file after.
struct JobLimits {
  // While the downloader keeps reporting progress without new bytes (asking again and again).
  std::chrono::milliseconds without_new_bytes{std::chrono::seconds(30)};
  // While it reports no progress at all.
  std::chrono::milliseconds silence{std::chrono::minutes(2)};
};

// Runs one whole download on the calling thread and reports every step to `on_update`, on this
// thread, in order, never after returning. Returns the file this download saved, or the reason it
// failed: an exit the downloader counts as success saved nothing unless a file of this download
// is in the folder.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_blocking_with_controller(
    std::string_view url, const DownloadController& controller,
    const std::function<void(DownloadUpdate)>& on_update);

// The same with other limits for a stalled server (tests shorten them).
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_blocking_with_limits(
    std::string_view url, const DownloadController& controller,
    const std::function<void(DownloadUpdate)>& on_update, const JobLimits& limits);

}  // namespace download
