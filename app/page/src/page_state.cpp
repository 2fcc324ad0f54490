#include "page/page_state.hpp"

#include <array>
#include <utility>

namespace page {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at `at` with its code point, or 0.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return 0;
    c = (c << 6) | (byte & 0x3Fu);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return length;
}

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

template <typename T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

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
    changed = assign(state.eta_seconds, p.eta_seconds) || changed;
    return assign(state.speed_bytes, p.speed_bytes) || changed;
  }
  bool operator()(const payload::Log& p) const {
    std::string line;
    line.reserve(p.source.size() + p.line.size() + 3);
    line.append("[").append(p.source).append("] ").append(p.line);
    state.log_lines.append(line);
    if (state.progress_percent == 0) {
      if (const auto hint = hint_for_log_line(p.line)) state.status_message = *hint;
    }
    return true;
  }
  bool operator()(payload::Completed& p) const {
    state.status_message = p.message;
    state.downloaded_file_path = std::move(p.output_path);
    state.error_message.reset();
    state.progress_percent = 100;
    end_download(state, {p.id, EndKind::Completed}, texts::kResultLinePrefix, p.message);
    return true;
  }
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
    end_download(state, {p.id, EndKind::Failed}, texts::kErrorLinePrefix, p.message);
    state.error_message = std::move(p.message);
    return true;
  }
};

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t length = decode_at(text, begin, c);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the lead byte of the last character; it must decode to exactly the bytes up to end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t c = 0;
    if (decode_at(text, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> link_to_start(std::string_view url) {
  const std::string_view link = trim_white_space(url);
  if (link.empty()) return std::nullopt;
  return std::string(link);
}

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
  state.status_message = texts::kIdleStatus;
}

bool is_stale_payload(const PageState& state, const DownloadPayload& payload) {
  return !std::holds_alternative<payload::Started>(payload) &&
         state.current_download_id.has_value() &&
         payload_id(payload) != *state.current_download_id;
}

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
