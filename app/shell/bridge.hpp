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

  const host::AppState& state() const { return state_; }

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
};

// The host's handle on the window: events go to the bridge on the UI thread, in call order,
// from whichever thread emits them.
class QtAppHandle : public host::AppHandle {
 public:
  void attach(PageBridge* bridge);
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

 private:
  struct Pending {
    std::mutex mutex;
    std::string batch;  // "[name,payload]" entries joined by commas
    bool flush_queued = false;
  };
  QPointer<PageBridge> bridge_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

// The texts the bridge itself answers with.
QString unknown_command_text(const QString& name);
QString missing_argument_text(const QString& name, const QString& argument);

}  // namespace kadr::shell
