#pragma once

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"

namespace kadr::shell {

// The page's one way into the host. Published on the web channel as "kadron"; the script injected
// into the page wraps it as window.kadron.invoke(name, args) and window.kadron.listen(event, fn).
class PageBridge : public QObject {
  Q_OBJECT
 public:
  PageBridge(host::AppState state, host::AppHandlePtr app, QObject* parent = nullptr);

  // Runs one page command by its exact name. Gives {"ok": true} or {"error": text}.
  Q_INVOKABLE QVariantMap invoke(const QString& name, const QJsonValue& args);

  const host::AppState& state() const { return state_; }

 Q_SIGNALS:
  // One host event for the page: its name and its payload as JSON text.
  void hostEvent(const QString& name, const QString& payload);

 private:
  host::AppState state_;
  host::AppHandlePtr app_;
};

// The host's handle on the window: events go to the bridge on the UI thread, in call order,
// from whichever thread emits them.
class QtAppHandle : public host::AppHandle {
 public:
  void attach(PageBridge* bridge) { bridge_ = bridge; }
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

 private:
  QPointer<PageBridge> bridge_;
};

// The texts the bridge itself answers with.
QString unknown_command_text(const QString& name);
QString missing_argument_text(const QString& name, const QString& argument);

}  // namespace kadr::shell
