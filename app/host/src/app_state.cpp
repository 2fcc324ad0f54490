#include "host/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "download/descriptor.hpp"
#include "download/errors.hpp"
#include "download/download_folder.hpp"
#include "download/provisioning.hpp"
#include "download/text.hpp"
#include "host/texts.hpp"

namespace host {
namespace {

// Whatever stands under the log's name, only a regular file is written: a link must not redirect
// the writes, and a FIFO or device must not hold the opening thread (O_NONBLOCK) or take them.
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens, writes and closes; `truncate` empties the file first.
std::expected<void, download::SystemError> write_file(const std::filesystem::path& path,
                                                      bool truncate, std::string_view bytes) {
  const auto failed = [](int code) {
    return std::unexpected(download::SystemError::from_errno(code));
  };
  download::UniqueFd file;
  do {
    file = download::UniqueFd(::open(path.c_str(), kLogOpenFlags | (truncate ? 0 : O_APPEND), 0666));
  } while (!file.valid() && errno == EINTR);
  if (!file.valid()) return failed(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed(errno);
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(download::SystemError::with_message(
        fmt::format("{} is not a regular file", download::path_display(path))));
  }
  if (truncate && ::ftruncate(file.get(), 0) != 0) return failed(errno);
  if (const int code = download::write_all(file.get(), bytes.data(), bytes.size()); code != 0) {
    return failed(code);
  }
  return {};
}

}  // namespace

std::expected<BegunDownload, CommandError> AppState::begin_download() const {
  try {
    auto access = inner->active_download.lock();
    if (!access) return std::unexpected(CommandError(CommandFailure::StateUnavailable));
    std::optional<ActiveDownload>& slot = **access;
    if (slot) return std::unexpected(CommandError(CommandFailure::AlreadyRunning));
    const std::uint64_t id = inner->next_download_id.fetch_add(1) + 1;
    auto controller = download::DownloadController::create();
    slot.emplace(ActiveDownload{controller, id});
    return BegunDownload{id, std::move(controller)};
  } catch (const std::exception&) {
    // Whatever failed left the slot lock unusable; every later start is refused the same way.
    return std::unexpected(CommandError(CommandFailure::StateUnavailable));
  }
}

std::expected<std::string, CommandError> AppState::start_download_log(std::uint64_t id,
                                                                      std::string_view url) const {
  try {
    auto lock = inner->log_lock.lock();
    if (!lock) return std::unexpected(CommandError(CommandFailure::LogUnavailable));
    const auto path = log_path();
    if (!path) {
      return std::unexpected(CommandError(CommandFailure::LogNotCreated, path.error().text()));
    }
    // The link as people may see it: no password, no control character that a terminal showing
    // the file would obey.
    const std::string header =
        fmt::format(texts::kLogHeader, id, text::escape_controls(download::link_for_display(url)));
    if (auto written = write_file(*path, true, header); !written) {
      return std::unexpected(CommandError(CommandFailure::LogNotCreated, written.error().text()));
    }
    inner->log_file = *path;
    return download::path_display(*path);
  } catch (const std::exception&) {
    return std::unexpected(CommandError(CommandFailure::LogUnavailable));
  }
}

void AppState::append_log_line(std::string_view line) const noexcept {
  try {
    auto lock = inner->log_lock.lock();
    if (!lock) return;
    // Control characters escaped: a server's text (a reason phrase with ESC and BEL, say) would
    // otherwise act on the terminal of whoever reads the file with cat or tail -f.
    std::string bytes = text::escape_controls(line);
    bytes.push_back('\n');
    // Logging never fails a download: an unwritable line is simply lost.
    if (!inner->log_file.empty()) {
      (void)write_file(inner->log_file, false, bytes);
    } else if (const auto path = log_path()) {
      (void)write_file(*path, false, bytes);
    }
  } catch (const std::exception&) {
    // Same: the line is lost, and the log lock is unusable from now on.
  }
}

void AppState::finish_download(std::uint64_t id) const noexcept {
  try {
    auto access = inner->active_download.lock();
    if (!access) return;
    std::optional<ActiveDownload>& slot = **access;
    if (!slot || slot->id != id) return;
    slot.reset();
  } catch (const std::exception&) {
    // Only taking the lock can throw, and then nothing was changed.
    return;
  }
  // Taken and released before the wake-up: a waiter checks the slot under this lock, so it
  // cannot miss it.
  { const std::lock_guard wake(inner->idle_mutex); }
  inner->idle_changed.notify_all();
}

std::expected<void, CommandError> AppState::cancel_active_download() const {
  auto access = inner->active_download.lock();
  if (!access) return std::unexpected(CommandError(CommandFailure::StateUnavailable));
  const std::optional<ActiveDownload>& slot = **access;
  if (!slot) return std::unexpected(CommandError(CommandFailure::NoActiveDownload));
  slot->controller.cancel();
  return {};
}

std::optional<std::uint64_t> AppState::active_download_id() const {
  auto access = inner->active_download.lock();
  if (!access || !**access) return std::nullopt;
  return (**access)->id;
}

bool AppState::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(inner->idle_mutex);
  inner->idle_changed.wait_until(lock, deadline,
                                 [this] { return inner->waits_stopped || !active_download_id(); });
  return !active_download_id();
}

void AppState::stop_waiting() const {
  {
    const std::lock_guard lock(inner->idle_mutex);
    inner->waits_stopped = true;
  }
  inner->idle_changed.notify_all();
}

bool AppState::kill_active_downloader() const {
  auto access = inner->active_download.lock();
  if (!access || !**access) return false;
  const pid_t group = (**access)->controller.process_group();
  // -1 would mean every process we may signal.
  return group > 1 && ::kill(-group, SIGKILL) == 0;
}

std::expected<std::filesystem::path, download::SystemError> AppState::log_path() {
  auto folder = download::user_temp_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / std::filesystem::path(texts::kLogFileName);
}

}  // namespace host
