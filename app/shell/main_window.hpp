#pragma once

#include <QMainWindow>
#include <QUrl>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "app_handle.hpp"
#include "page/page_model.hpp"

class QMimeData;
class QStackedWidget;

namespace kadr::shell {

class DownloadScreen;
class LogScreen;
class PageFrame;

// The single window "main": the two screens, drawn from the page model after every change.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(page::PageModel& model, QWidget* parent = nullptr);

  // Host events for the page model, in order, until `deadline`; what is left stays in `events`.
  void take_events(std::deque<HostEvent>& events, std::chrono::steady_clock::time_point deadline);

  QSize sizeHint() const override;
  // Sizes the window so that its content (the screens, below an in-window menu bar) has `content`
  // and can never be made smaller than `minimum`.
  void set_content_sizes(QSize content, QSize minimum);

  page::PageModel& model() const { return model_; }
  // Called after every redraw from the model, for what else follows the screens (the desktop's
  // notices and progress).
  void on_refreshed(std::function<void()> listener) { refreshed_.push_back(std::move(listener)); }
  DownloadScreen* download_screen() const { return download_; }
  LogScreen* log_screen() const { return log_; }
  QStackedWidget* screens() const { return screens_; }

 Q_SIGNALS:
  // The window entered or left full screen, by the menu or another way (the window manager's key,
  // the green button of a Mac's title bar).
  void full_screen_changed(bool on);

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A link dropped anywhere on the window fills the link field, as if typed.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Draws everything from the model.
  void refresh();
  // Whether the window takes a dropped link now: only while no download runs on the download
  // screen.
  bool takes_drops() const;
  // The link dragged data carries: the first address of a URI list (the link a link file holds)
  // or the first line of plain text, by the rule of a paste, and only a web link.
  static std::optional<QString> dragged_link(const QMimeData* data);
  // After a change: drawn at once for the user's own actions, once per slice for host events.
  void on_model_changed();

  page::PageModel& model_;
  // The link of the drag over the window, read once when it entered: a link file is not read
  // again at every move of the pointer.
  std::optional<QString> drag_link_;
  QStackedWidget* screens_;
  DownloadScreen* download_;
  LogScreen* log_;
  std::vector<std::function<void()>> refreshed_;
  bool refresh_scheduled_ = false;
  // Inside take_events: changes are drawn once at the end of the slice, not one by one.
  bool taking_events_ = false;
};

// The text a URL given from outside (dropped, opened with the application) stands for: the link a
// link file holds (".webloc", ".url", as a browser or the Finder saves a link) when it is one, else
// the URL itself. Empty when a link file holds no link.
QString link_text_of(const QUrl& url);

// The platform's usual menus, then "Лог" with "Открыть лог" (id "open-log"). Fails with the
// shell's description when a menu element cannot be made.
std::expected<void, QString> build_app_menu(MainWindow& window, const host::AppHandlePtr& app);

// Reacts to a picked menu item: "open-log" sends "app://route/log" to the page.
void handle_menu_event(const host::AppHandlePtr& app, const QString& id);

}  // namespace kadr::shell
