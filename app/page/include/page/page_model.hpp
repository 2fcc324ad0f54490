#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "page/host.hpp"
#include "page/page_state.hpp"
#include "page/screen_view.hpp"

namespace page {

// The host's events that the page listens to.
inline constexpr std::string_view kDownloadStateEvent = "download://state";
inline constexpr std::string_view kRouteLogEvent = "app://route/log";

// The page's state holder: runs the user's actions against the host, applies the host's events,
// and tells its one listener after every change. It lives on one thread (the window's), where its
// events and the host's replies must be delivered, one at a time, in the host's order.
//
// A window drives it like this: every click or edit calls the matching action; every event the
// host emits goes to handle_event; the change callback schedules one refresh, which draws both
// screens from state(), download_screen_view(), log_screen_view() and, for the log, appends
// state().log_lines.text_from(lines already drawn) unless its generation changed. The callback
// comes once per applied payload, so in a burst of log lines it should only mark the window for
// one later refresh (or the window hands queued payloads over together to
// handle_download_payloads).
class PageModel {
 public:
  // `host` must outlive the model. Replies that arrive after the model is gone are dropped.
  explicit PageModel(Host& host);
  ~PageModel();
  PageModel(const PageModel&) = delete;
  PageModel& operator=(const PageModel&) = delete;

  // Called after each change (not for ignored payloads or edits that change nothing). It may call
  // back into the model; a change made meanwhile calls it once more afterwards.
  void set_on_change(std::function<void()> on_change);

  [[nodiscard]] const PageState& state() const noexcept { return state_; }
  [[nodiscard]] Screen screen() const noexcept { return state_.screen; }
  // Grows with every change, so a view can tell whether it is current.
  [[nodiscard]] std::uint64_t revision() const noexcept { return revision_; }

  // The user's actions.
  // A link longer than text::kMaxLinkBytes is refused: `url` stays as it was (the field shows it again)
  // and the error line says why.
  void on_url_change(std::string url);
  // "Скачать": refuses a blank link with an error line, otherwise clears the previous download
  // and asks the host to start. Does nothing while a download runs, so a click on a "Скачать"
  // still on screen after "started" arrived (the refresh not yet drawn) cannot start over it.
  // The window calls on_start or on_cancel by the action it drew on the button.
  void on_start();
  void on_cancel();
  // Enter in the link field: starts when the button could, nothing otherwise (never cancels, and
  // a blank link gets no error line, as the button is disabled then).
  void on_link_entered();
  void on_reveal_file(std::string path);
  void on_download_another();
  // A link from outside the window (the command line, a later start, the system): taken into the
  // link field and started at once, from whichever screen or result is showing, as long as no
  // download runs or is being started; then nothing changes and the answer says so. `link` is
  // one that text::link_from_outside gave. One over text::kMaxLinkBytes is refused with the error line.
  enum class OutsideLink { Started, Busy, TooLong };
  [[nodiscard]] OutsideLink on_link_from_outside(std::string link);
  void on_close_log();
  void on_reveal_log_file(std::string path);

  // The host's events: "download://state" with its JSON payload, "app://route/log" (payload not
  // read); others are ignored.
  void handle_event(std::string_view name, std::string_view json);
  void handle_download_payload(std::string_view json);
  template <JsonValue Json>
  void handle_download_payload(const Json& json) {
    take(read_payload(json));
  }
  // Several payloads in order with one change notice at the end.
  void handle_download_payloads(std::span<const std::string> jsons);
  void open_log();

 private:
  void take(std::optional<DownloadPayload> payload);
  // Applies one payload to the state; whether it changed anything.
  bool apply_payload(DownloadPayload payload);
  void changed();
  void notify();
  CommandReply on_failure(void (*apply)(PageState&, std::string));
  void navigate(Screen screen);

  Host& host_;
  PageState state_;
  std::uint64_t revision_ = 0;
  std::function<void()> on_change_;
  bool notifying_ = false;
  bool notify_again_ = false;
  // From a start asked of the host until it fails or its download is reported started.
  bool start_pending_ = false;
  // Replies hold a weak reference to this, so one that comes after the model is gone does nothing.
  std::shared_ptr<PageModel*> self_;
};

}  // namespace page
