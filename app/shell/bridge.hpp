#pragma once

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"

namespace kadr::shell {

// The page's one way into the host. Published on the web channel as "kadron"; the script injected
// into the page wraps it as window.kadron.invoke(name, args) and window.kadron.listen(event, fn).
class PageBridge : public QObject {
  Q_OBJECT
 public:
  PageBridge(host::AppState state, host::AppHandlePtr app, QObject* parent = nullptr);

  // Runs one page command by its exact name. Its result comes back as `replied` with the same
  // `call`: {"ok": true} or {"error": text}. Commands that wait for another program answer later;
  // the rest before this returns.
  Q_INVOKABLE void invoke(int call, const QString& name, const QJsonValue& args);
  // The page's scripts have run and listen to the signals below: events kept back until now go
  // out, in order.
  Q_INVOKABLE void connectPage();
  // The page has handled a message of host events.
  Q_INVOKABLE void eventsHandled();
  void on_events_handled(std::function<void()> handler) { events_handled_ = std::move(handler); }
  void on_page_connected(std::function<void()> handler) {
    page_connected_handler_ = std::move(handler);
  }
  bool page_connected() const { return page_connected_; }

  const host::AppState& state() const { return state_; }

 Q_SIGNALS:
  // The answer to the command `call`.
  void replied(int call, const QVariantMap& result);
  // Host events for the page, in the order they were emitted, as one JSON array of
  // [name, payload] pairs. Events that pile up while the UI thread is busy travel together, so
  // a burst costs one message to the page instead of one per event. A burst larger than
  // kEventSliceBytes goes in slices, sent as the page reports them handled, so the page reads
  // and draws between them instead of taking in everything in one long task.
  void hostEvents(const QString& batch);

 private:
  host::AppState state_;
  host::AppHandlePtr app_;
  std::function<void()> events_handled_;
  std::function<void()> page_connected_handler_;
  bool page_connected_ = false;
};

// One message to the page carries at most this much (unless one event is larger): the page
// parses it in a few milliseconds and applies it in slices of its own.
inline constexpr std::size_t kEventSliceBytes = 256 * 1024;
// Messages the page may have before it reports one handled. A message's trip through the window
// and the page costs about the same whatever its size, so a burst moves at about this many
// slices per trip; fewer or smaller ones starve the page, larger ones make longer tasks.
inline constexpr int kEventSlicesAhead = 4;
// Messages go on without the page's word after this long (a page that is loading, or gone).
inline constexpr std::chrono::milliseconds kEventSliceWait{250};

// The host's handle on the window: events go to the bridge on the UI thread, in call order,
// from whichever thread emits them. An event emitted before the page listens waits for it.
class QtAppHandle : public host::AppHandle {
 public:
  void attach(PageBridge* bridge);
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

 private:
  struct Pending {
    std::mutex mutex;
    std::deque<std::string> entries;  // "[name,payload]"
    bool flush_queued = false;
    // Entries wait until the page has handled enough of the messages it was sent.
    bool held = false;
    int unhandled = 0;
    std::uint64_t handled = 0;
  };
  static void flush(const QPointer<PageBridge>& bridge, const std::shared_ptr<Pending>& pending);
  static void page_handled(const QPointer<PageBridge>& bridge, const std::shared_ptr<Pending>& pending);
  QPointer<PageBridge> bridge_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

// The texts the bridge itself answers with.
QString unknown_command_text(const QString& name);
QString missing_argument_text(const QString& name, const QString& argument);

}  // namespace kadr::shell
