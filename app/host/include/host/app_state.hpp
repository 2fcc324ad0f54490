#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "download/job.hpp"
#include "host/command_error.hpp"
#include "host/poisonable_mutex.hpp"

namespace host {

// The record of the running download.
struct ActiveDownload {
  download::DownloadController controller;  // shared with the worker and the job
  std::uint64_t id = 0;
};

struct AppStateInner {
  // The download slot; the slot lock also guards the handing out of ids.
  Guarded<std::optional<ActiveDownload>> active_download;
  // Serialises every write to the download log file; guards no data.
  PoisonableMutex log_lock;
  // The log file the latest start rewrote, so that each line does not look for the temporary
  // folder again; guarded by the log lock.
  std::filesystem::path log_file;
  // The id of the latest download; raised only under the slot lock and only when the slot is empty.
  std::atomic<std::uint64_t> next_download_id{0};
  // Wakes whoever waits for the slot to empty. The slot lock may be taken while it is held, never
  // the other way round.
  std::mutex idle_mutex;
  std::condition_variable idle_changed;
  bool waits_stopped = false;  // guarded by idle_mutex
};

// A download that took the slot.
struct BegunDownload {
  std::uint64_t id = 0;
  download::DownloadController controller;
};

// The host's shared state: a cheap handle, all copies share one AppStateInner. Every operation may
// be called from any thread; the slot lock and the log lock are never held together.
class AppState {
 public:
  static AppState create() { return AppState(std::make_shared<AppStateInner>()); }
  explicit AppState(std::shared_ptr<AppStateInner> shared) : inner(std::move(shared)) {}

  // Takes the slot and the next id (the first download of a process gets 1).
  [[nodiscard]] std::expected<BegunDownload, CommandError> begin_download() const;
  // Replaces the download log with the header of this download; gives the log path as text.
  [[nodiscard]] std::expected<std::string, CommandError> start_download_log(std::uint64_t id,
                                                              std::string_view url) const;
  // Appends one line. Opens and closes the file for every line; a line that cannot be written is
  // dropped without a word.
  void append_log_line(std::string_view line) const noexcept;
  // Frees the slot when it holds the download `id`; otherwise changes nothing.
  void finish_download(std::uint64_t id) const noexcept;
  // Sets the running download's cancel flag; the slot stays filled until its worker ends.
  [[nodiscard]] std::expected<void, CommandError> cancel_active_download() const;
  // The id of the download in the slot; absent when the slot is empty or its lock is unusable.
  [[nodiscard]] std::optional<std::uint64_t> active_download_id() const;
  // Waits until the slot is empty, until `deadline` or until stop_waiting; whether it is empty.
  [[nodiscard]] bool wait_until_idle(std::chrono::steady_clock::time_point deadline) const;
  // Ends every wait_until_idle, now and later, at once.
  void stop_waiting() const;
  // Kills the running download's downloader, with everything it started, without its job's help:
  // SIGKILL to its process group. False when no downloader was running.
  [[nodiscard]] bool kill_active_downloader() const;
  // <temporary folder>/Кадрон-developer.log (the file is neither created nor checked), or why the
  // temporary folder cannot be used.
  [[nodiscard]] static std::expected<std::filesystem::path, download::SystemError> log_path();

  std::shared_ptr<AppStateInner> inner;
};

}  // namespace host
