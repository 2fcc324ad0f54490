/*
 * Holds the rules by which PageState changes: what a start clears, what a failed start leaves and
 * what a payload from the host does. A payload first passes is_stale_payload, then Apply handles
 * it by type and returns whether the page has something new to show. Started sets the id to
 * follow; Completed, Cancelled and Failed go through end_download, which drops it again.
 */
#include "page/page_state.hpp"

#include <array>
#include <utility>

#include "text/unicode.hpp"

namespace page {
namespace {

// A final payload: the download is over, its last line is logged and no id is followed any more.
void end_download(PageState& state, DownloadEnd end, std::string_view prefix,
                  std::string_view message) {
  state.is_downloading = false;
  state.last_end = end;
  std::string line;
  line.reserve(prefix.size() + message.size());
  line.append(prefix).append(message);
  state.log_lines.append(line);
  state.current_download_id.reset();
}

// Hints only help while nothing has moved yet; real progress speaks for itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHints{{
    {"Extracting URL", texts::kHintExtracting},
    {"Downloading webpage", texts::kHintSlowWebpage},
    {"Retrying", texts::kHintRetrying},
}};

// Stores the value and tells whether it differed, so a repeated status or progress payload causes
// no notification.
template <typename T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// One handler per payload type. Those that take a non-const reference move strings out of the
// payload, which apply_download_payload owns.
struct Apply {
  PageState& state;

  bool operator()(payload::Started& p) const {
    state.current_download_id = p.id;
    state.is_downloading = true;
    state.error_message.reset();
    state.downloaded_file_path.reset();
    state.log_path = std::move(p.log_path);
    return true;
  }
  bool operator()(payload::Status& p) const {
    return assign(state.status_message, std::move(p.message));
  }
  bool operator()(const payload::Progress& p) const {
    bool changed = assign(state.progress_percent, p.percent);
    // The assignment stands left of ||; with changed first, a new percent would skip storing the
    // new time.
    changed = assign(state.eta_seconds, p.eta_seconds) || changed;
    return assign(state.speed_bytes, p.speed_bytes) || changed;
  }
  bool operator()(const payload::Log& p) const {
    std::string line;
    // The 3 is for "[", "]" and the space: source "stdout" and line "ok" make "[stdout] ok", 6 + 2
    // + 3 = 11 bytes.
    line.reserve(p.source.size() + p.line.size() + 3);
    line.append("[").append(p.source).append("] ").append(p.line);
    state.log_lines.append(line);
    if (state.progress_percent == 0) {
      if (const auto hint = hint_for_log_line(p.line)) state.status_message = *hint;
    }
    return true;
  }
  bool operator()(payload::Completed& p) const {
    // Copied, not moved, because the result line in the log needs the same text below.
    state.status_message = p.message;
    state.downloaded_file_path = std::move(p.output_path);
    state.error_message.reset();
    state.progress_percent = 100;
    end_download(state, {p.id, EndKind::Completed}, texts::kResultLinePrefix, p.message);
    return true;
  }
  // Takes the numbers back to 0, unlike Completed, which sets the percent to 100 and leaves time
  // and speed as they were last reported.
  bool operator()(payload::Cancelled& p) const {
    state.status_message = p.message;
    state.downloaded_file_path.reset();
    state.error_message.reset();
    state.progress_percent = 0;
    state.eta_seconds = 0;
    state.speed_bytes = 0;
    end_download(state, {p.id, EndKind::Cancelled}, texts::kResultLinePrefix, p.message);
    return true;
  }
  bool operator()(payload::Failed& p) const {
    state.status_message = std::move(p.title);
    state.downloaded_file_path.reset();
    // Must come before the move below, which takes the message that this call writes to the log.
    end_download(state, {p.id, EndKind::Failed}, texts::kErrorLinePrefix, p.message);
    state.error_message = std::move(p.message);
    return true;
  }
};

}  // namespace

std::optional<std::string> link_to_start(std::string_view url) {
  const std::string_view link = text::trim_white_space(url);
  if (link.empty()) return std::nullopt;
  return std::string(link);
}

// Leaves the link, is_downloading and the followed id alone: the download counts as running from
// its Started payload on.
void prepare_for_start(PageState& state) {
  state.error_message.reset();
  state.downloaded_file_path.reset();
  state.progress_percent = 0;
  state.eta_seconds = 0;
  state.speed_bytes = 0;
  state.log_lines.clear();
  state.log_path.reset();
  state.status_message = texts::kFetchingInfoStatus;
}

void start_failed(PageState& state, std::string failure) {
  state.is_downloading = false;
  state.status_message = texts::kStartFailedStatus;
  state.error_message = std::move(failure);
}

void reset_screen(PageState& state) {
  // Everything a start clears, and the link and the download followed besides.
  prepare_for_start(state);
  state.current_download_id.reset();
  state.url.clear();
  state.is_downloading = false;
  // Replaces the fetching status that prepare_for_start has just set, so the order matters. The
  // screen and last_end are not touched.
  state.status_message = texts::kIdleStatus;
}

// With id 5 followed, a late progress for id 4 is stale. Started is exempt, as it brings the new
// id; while no id is followed, nothing is stale.
bool is_stale_payload(const PageState& state, const DownloadPayload& payload) {
  return !std::holds_alternative<payload::Started>(payload) &&
         state.current_download_id.has_value() &&
         payload_id(payload) != *state.current_download_id;
}

// The first match in table order wins when a line contains more than one of the texts.
std::optional<std::string_view> hint_for_log_line(std::string_view line) {
  for (const auto& [needle, hint] : kHints) {
    if (line.find(needle) != std::string_view::npos) return hint;
  }
  return std::nullopt;
}

bool apply_download_payload(PageState& state, DownloadPayload payload) {
  if (is_stale_payload(state, payload)) return false;
  return std::visit(Apply{state}, payload);
}

}  // namespace page
