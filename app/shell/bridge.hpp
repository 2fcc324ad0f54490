#pragma once

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <string>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"

namespace kadr::shell {

// Host events on their way to the page: filled from any thread, emptied on the UI thread.
struct EventOutbox {
  std::mutex mutex;
  std::string batch;  // "[name,payload]" entries joined by commas
  bool flush_queued = false;
};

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

  bool page_connected() const { return page_connected_; }
  // Sends what the outbox holds once the page listens; until then keeps it. UI thread only.
  void flush_events();

  const host::AppState& state() const { return state_; }
  const std::shared_ptr<EventOutbox>& outbox() const { return outbox_; }

 Q_SIGNALS:
  // The answer to the command `call`.
  void replied(int call, const QVariantMap& result);
  // Host events for the page, in the order they were emitted, as one JSON array of
  // [name, payload] pairs. Events that pile up while the UI thread is busy travel together, so
  // a burst costs one message to the page instead of one per event.
  void hostEvents(const QString& batch);

 private:
  host::AppState state_;
  host::AppHandlePtr app_;
  std::shared_ptr<EventOutbox> outbox_ = std::make_shared<EventOutbox>();
  bool page_connected_ = false;
};

// The host's handle on the window: events go to the bridge on the UI thread, in call order,
// from whichever thread emits them. An event emitted before the page listens waits for it.
class QtAppHandle : public host::AppHandle {
 public:
  void attach(PageBridge* bridge);
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

 private:
  QPointer<PageBridge> bridge_;
  std::shared_ptr<EventOutbox> outbox_;
};

// The texts the bridge itself answers with.
QString unknown_command_text(const QString& name);
QString missing_argument_text(const QString& name, const QString& argument);

}  // namespace kadr::shell
