#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page/log_lines.hpp"
#include "page/payload.hpp"
#include "page/texts.hpp"

// The page's state and the changes that user actions and download payloads make to it. Plain
// functions on a plain struct, so every rule can be checked without a window or a host.
namespace page {

// Which screen is shown; the window's stack of screens follows this order.
enum class Screen { Download = 0, Log = 1 };

// How a download ended, as its final payload said.
enum class EndKind { Completed, Failed, Cancelled };
struct DownloadEnd {
  std::uint64_t id = 0;
  EndKind kind = EndKind::Completed;
  friend bool operator==(const DownloadEnd&, const DownloadEnd&) = default;
};

struct PageState {
  Screen screen = Screen::Download;
  std::string url;  // as typed, untrimmed
  // A download has been reported as started and not yet as ended. Only a "started" payload sets it.
  bool is_downloading = false;
  std::string status_message{texts::kIdleStatus};
  std::optional<std::string> error_message;
  double progress_percent = 0;
  double eta_seconds = 0;  // may be fractional; 0 is unknown
  double speed_bytes = 0;  // bytes per second; 0 is unknown
  std::optional<std::string> downloaded_file_path;
  LogLines log_lines;
  std::optional<std::string> log_path;
  // The download whose payloads are taken; bookkeeping only, never shown.
  std::optional<std::uint64_t> current_download_id;
  // The last download that ended, by its id: kept through later starts and "Скачать другое
  // видео", so that what follows the page (the desktop's notices) tells each end once, even one
  // that started and ended between two redraws.
  std::optional<DownloadEnd> last_end;

  friend bool operator==(const PageState&, const PageState&) = default;
};

// The link to send: the typed text with white space trimmed (text::trim_white_space), nothing when only white space was typed.
[[nodiscard]] std::optional<std::string> link_to_start(std::string_view url);

// Clears what belonged to the previous download before a start is asked for. The download counts
// as started only once the host says so: is_downloading and the followed id stay as they are.
void prepare_for_start(PageState& state);

// The host refused the start: its text becomes the error line.
void start_failed(PageState& state, std::string failure);

// "Скачать другое видео": back to the state of a fresh page, on the same screen.
void reset_screen(PageState& state);

// Payloads of another download than the followed one are dropped; a "started" never is, and while
// no download is followed every id is taken.
[[nodiscard]] bool is_stale_payload(const PageState& state, const DownloadPayload& payload);

// The friendlier status for a raw downloader line, the first match winning; nothing when none
// applies.
[[nodiscard]] std::optional<std::string_view> hint_for_log_line(std::string_view line);

// Applies one payload unless it is stale; whether anything changed.
bool apply_download_payload(PageState& state, DownloadPayload payload);

}  // namespace page
