/*
 * Derives what the screens show from PageState without changing it: which controls are there and
 * enabled, and which texts they carry. The download screen has either a progress part or a result
 * part, depending on is_downloading, and its link row goes away once a file path is set.
 */
#include "page/screen_view.hpp"

#include <algorithm>
#include <cmath>

#include "page/format.hpp"
#include "text/unicode.hpp"

namespace page {
namespace {

// Guards the comparisons and the clamp below: NaN would pass through std::clamp unchanged.
double shown(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

bool can_start(const PageState& state) {
  return !state.is_downloading && !text::trim_white_space(state.url).empty();
}

bool can_cancel(const PageState& state) { return state.is_downloading; }

bool can_copy_log(const PageState& state) { return !state.log_lines.empty(); }

ProgressView progress_view(const PageState& state) {
  const double percent = shown(state.progress_percent);
  const double eta = shown(state.eta_seconds);
  const double speed = shown(state.speed_bytes);
  // From this threshold on percent_text shows the finishing text instead of a number, so time and
  // speed are dropped with it.
  const bool running = percent < kFinishingPercent;
  ProgressView view;
  if (!state.status_message.empty()) view.status = state.status_message;
  view.percent = percent_text(percent);
  if (running && eta > 0) view.remaining = std::string(texts::kRemainingPrefix) + format_eta(eta);
  if (running && speed > 0) view.speed = std::string(texts::kSpeedPrefix) + format_speed(speed);
  // Only the bar is limited: -5 draws as 0 and 150 as 100, while the text is made from the
  // unclamped percent.
  view.bar_percent = std::clamp(percent, 0.0, 100.0);
  return view;
}

DownloadScreenView download_screen_view(const PageState& state) {
  DownloadScreenView view;
  if (!state.downloaded_file_path) {
    LinkRowView row;
    row.editable = !state.is_downloading;
    row.action = state.is_downloading ? MainAction::Cancel : MainAction::Start;
    row.button_text = state.is_downloading ? texts::kCancelButton : texts::kStartButton;
    // While downloading the button cancels and is enabled; otherwise it needs a link that is not
    // just white space.
    row.button_enabled = can_cancel(state) || can_start(state);
    view.link_row = row;
  }
  if (state.is_downloading) {
    view.progress = progress_view(state);
  } else {
    // A saved path takes the place of the status text; the error is passed on in both cases.
    ResultView result;
    if (state.downloaded_file_path) {
      result.saved_path = *state.downloaded_file_path;
    } else {
      result.status = state.status_message;
    }
    result.error = state.error_message;
    view.result = std::move(result);
  }
  return view;
}

LogScreenView log_screen_view(const PageState& state) {
  return LogScreenView{
      .open_file_visible = state.log_path.has_value(),
      .copy_enabled = can_copy_log(state),
      .shows_placeholder = state.log_lines.text().empty(),
  };
}

std::optional<std::string_view> log_text_to_copy(const PageState& state) {
  const std::string& text = state.log_lines.text();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace page
