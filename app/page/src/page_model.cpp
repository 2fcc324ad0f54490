/*
 * Turns page actions, links from outside and host events into changes of one PageState and reports
 * them through a callback. The rules for the state itself live in free functions such as
 * prepare_for_start and apply_download_payload; the code here decides when they run, counts a
 * revision and notifies. Requests go to the host with a reply that acts on failure, while progress
 * and the end of a download come back as payloads.
 */
#include "page/page_model.hpp"

#include "page/texts.hpp"

#include <utility>

#include "text/link.hpp"

namespace page {
namespace {

void set_error(PageState& state, std::string failure) { state.error_message = std::move(failure); }

}  // namespace

// Replies given to the host hold a weak pointer to self_, so one that comes after the model is
// gone finds nothing to lock and does nothing.
PageModel::PageModel(Host& host) : host_(host), self_(std::make_shared<PageModel*>(this)) {}

PageModel::~PageModel() = default;

void PageModel::set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

void PageModel::changed() {
  ++revision_;
  notify();
}

// A change made inside the callback does not call it again from within: it sets notify_again_, and
// the outer loop runs the callback once more when it returns. Done lowers the flag even if the
// callback throws; otherwise later changes would stay unreported.
void PageModel::notify() {
  if (notifying_) {
    notify_again_ = true;
    return;
  }
  notifying_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{notifying_};
  do {
    notify_again_ = false;
    if (on_change_) on_change_();
  } while (notify_again_);
}

// The reply is applied to the state as it is when the reply comes, whatever came before it.
CommandReply PageModel::on_failure(void (*apply)(PageState&, std::string)) {
  return [self = std::weak_ptr<PageModel*>(self_), apply](CommandResult result) {
    const auto alive = self.lock();
    if (!alive || result) return;
    PageModel& model = **alive;
    apply(model.state_, std::move(result.error()));
    model.changed();
  };
}

void PageModel::navigate(Screen screen) {
  if (state_.screen == screen) return;
  state_.screen = screen;
  changed();
}

void PageModel::on_url_change(std::string url) {
  // A field set from the state reports its own text back; that is no change.
  if (state_.url == url) return;
  // A refused text leaves the previous link in the state; the error is what changes.
  if (text::link_too_long(url)) {
    set_error(state_, std::string(texts::kLinkTooLongError));
    changed();
    return;
  }
  state_.url = std::move(url);
  changed();
}

void PageModel::on_start() {
  if (state_.is_downloading) return;
  auto link = link_to_start(state_.url);
  if (!link) {
    set_error(state_, std::string(texts::kEmptyLinkError));
    changed();
    return;
  }
  prepare_for_start(state_);
  changed();
  // Covers the gap until Started arrives, while is_downloading is still false. It is raised before
  // the host call, so a reply given during that call can already lower it.
  start_pending_ = true;
  host_.start_download(
      std::move(*link), [self = std::weak_ptr<PageModel*>(self_),
                         failed = on_failure(start_failed)](CommandResult result) mutable {
        // Lowered before the failure is applied, since that notifies and the callback may at once
        // bring a new link from outside. A successful reply leaves the flag up for Started to
        // lower.
        if (const auto alive = self.lock(); alive && !result) (*alive)->start_pending_ = false;
        failed(std::move(result));
      });
}

void PageModel::on_cancel() { host_.cancel_download(on_failure(set_error)); }

void PageModel::on_link_entered() {
  if (can_start(state_)) on_start();
}

void PageModel::on_reveal_file(std::string path) {
  host_.reveal_downloaded_file(std::move(path), on_failure(set_error));
}

void PageModel::on_download_another() {
  reset_screen(state_);
  changed();
}

PageModel::OutsideLink PageModel::on_link_from_outside(std::string link) {
  if (state_.is_downloading || start_pending_) return OutsideLink::Busy;
  if (text::link_too_long(link)) {
    set_error(state_, std::string(texts::kLinkTooLongError));
    changed();
    return OutsideLink::TooLong;
  }
  // These changes are not reported one by one: on_start below notifies once the fields are set,
  // whether it starts or finds the link empty.
  reset_screen(state_);
  state_.screen = Screen::Download;
  state_.url = std::move(link);
  on_start();
  return OutsideLink::Started;
}

void PageModel::on_close_log() { navigate(Screen::Download); }

void PageModel::on_reveal_log_file(std::string path) { on_reveal_file(std::move(path)); }

void PageModel::open_log() { navigate(Screen::Log); }

void PageModel::handle_event(std::string_view name, std::string_view json) {
  if (name == kDownloadStateEvent) {
    handle_download_payload(json);
  } else if (name == kRouteLogEvent) {
    open_log();
  }
}

void PageModel::handle_download_payload(std::string_view json) { take(read_payload(json)); }

void PageModel::take(std::optional<DownloadPayload> payload) {
  if (payload && apply_payload(std::move(*payload))) changed();
}

bool PageModel::apply_payload(DownloadPayload payload) {
  if (std::holds_alternative<payload::Started>(payload)) start_pending_ = false;
  return apply_download_payload(state_, std::move(payload));
}

// Applies a batch in order with a single notification at the end, and none if no payload changed
// the state.
void PageModel::handle_download_payloads(std::span<const std::string> jsons) {
  bool any = false;
  for (const std::string& json : jsons) {
    auto payload = read_payload(std::string_view(json));
    if (payload && apply_payload(std::move(*payload))) any = true;
  }
  if (any) changed();
}

}  // namespace page
