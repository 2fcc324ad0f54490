#pragma once

#include <QMainWindow>
#include <QWebEnginePage>

#include <expected>

#include "bridge.hpp"

class QWebEngineView;
class QWebChannel;

namespace kadr::shell {

// A page that stays on the application's own origin: any other navigation or new window is refused,
// so no outside page can ever reach the bridge.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// The single window "main" with the page.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(host::AppState state, std::shared_ptr<QtAppHandle> app);

  QWebEngineView* view() const { return view_; }
  AppPage* page() const { return page_; }
  PageBridge* bridge() const { return bridge_; }

  QSize sizeHint() const override;
  // Sizes the window so that its content (the page, below an in-window menu bar) has `content`
  // and can never be made smaller than `minimum`.
  void set_content_sizes(QSize content, QSize minimum);

 private:
  QWebEngineView* view_;
  AppPage* page_;
  PageBridge* bridge_;
  QWebChannel* channel_;
};

// The platform's usual menus, then "Лог" with "Открыть лог" (id "open-log"). Fails with the
// shell's description when a menu element cannot be made.
std::expected<void, QString> build_app_menu(MainWindow& window, const host::AppHandlePtr& app);

// Reacts to a picked menu item: "open-log" sends "app://route/log" to the page.
void handle_menu_event(const host::AppHandlePtr& app, const QString& id);

}  // namespace kadr::shell
