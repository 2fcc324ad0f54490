#include "main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "accessibility.hpp"
#include "download/link_file.hpp"
#include "kadron/identity.hpp"
#include "look.hpp"
#include "text/link.hpp"
#include "painted.hpp"
#include "screens.hpp"

namespace kadr::shell {
namespace {

// The screens' places in the stack, in the model's order.
int index_of(page::Screen screen) { return screen == page::Screen::Log ? 1 : 0; }

}  // namespace

MainWindow::MainWindow(page::PageModel& model, QWidget* parent)
    : QMainWindow(parent),
      model_(model),
      screens_(new QStackedWidget(this)),
      download_(new DownloadScreen(model, nullptr)),
      log_(new LogScreen(model, nullptr)) {
  setObjectName(QStringLiteral("main"));
  // The controls show their focus only while the keyboard is in use.
  watch_input();
  setWindowTitle(QString::fromUtf8(identity::kProductName));
  // A window smaller than a screen's content scrolls it, as a page would.
  const auto add_screen = [this](QWidget* content, int max_width) {
    auto* scroll = new QScrollArea(screens_);
    scroll->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own for Tab: it would hold the focus with nothing shown as focused. It
    // still scrolls a control that takes the focus into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    // Its vertical scroll bar comes and goes with the window's height and the screen's content.
    guard_children(scroll);
    auto* frame = new PageFrame(content, max_width);
    scroll->setWidget(frame);
    screens_->addWidget(scroll);
    return frame;
  };
  add_screen(download_, rem(48));
  add_screen(log_, rem(64));
  screens_->installEventFilter(this);
  setCentralWidget(screens_);
  model_.set_on_change([this] { on_model_changed(); });
  // Drops are the window's: the link field would insert a dropped text where it falls instead of
  // taking it whole.
  setAcceptDrops(true);
  download_->link_field()->setAcceptDrops(false);
  log_->text_area()->setAcceptDrops(false);
  refresh();
}

void MainWindow::take_events(std::deque<HostEvent>& events,
                             std::chrono::steady_clock::time_point deadline) {
  // Runs of download payloads go to the model together, with one change notice each.
  taking_events_ = true;
  std::vector<std::string> run;
  const auto flush_run = [&] {
    if (run.empty()) return;
    model_.handle_download_payloads(run);
    run.clear();
  };
  while (!events.empty()) {
    HostEvent& event = events.front();
    if (event.name == page::kDownloadStateEvent) {
      run.push_back(std::move(event.json));
    } else {
      flush_run();
      model_.handle_event(event.name, event.json);
    }
    events.pop_front();
    // Applied a few at a time, with the clock read in between: a slice stops at its deadline.
    if (run.size() >= 64) {
      flush_run();
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  flush_run();
  taking_events_ = false;
  // Drawn now, within this slice, so the work a slice does stays bounded.
  if (refresh_scheduled_) refresh();
}

void MainWindow::on_model_changed() {
  if (taking_events_) {
    refresh_scheduled_ = true;
  } else {
    refresh();
  }
}

void MainWindow::refresh() {
  refresh_scheduled_ = false;
  screens_->setCurrentIndex(index_of(model_.screen()));
  download_->refresh();
  log_->refresh();
  // Laid out now, before anything is drawn: a label's new text or a line shown or hidden posts a
  // layout request to its parent, which posts one to its own, one event each, and a paint between
  // them would show a text clipped to its old width or the space of a hidden line for a frame.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  for (const auto& listener : refreshed_) listener();
}

QString link_text_of(const QUrl& url) {
  if (!url.isLocalFile()) return url.toString();
  const QString path = url.toLocalFile();
  if (!path.endsWith(QLatin1String(".webloc"), Qt::CaseInsensitive) &&
      !path.endsWith(QLatin1String(".url"), Qt::CaseInsensitive)) {
    return url.toString();
  }
  const auto link = download::link_in_link_file(std::filesystem::path(path.toStdString()));
  return link ? QString::fromStdString(*link) : QString();
}

bool MainWindow::takes_drops() const {
  if (model_.screen() != page::Screen::Download) return false;
  const auto view = page::download_screen_view(model_.state());
  return view.link_row && view.link_row->editable;
}

std::optional<QString> MainWindow::dragged_link(const QMimeData* dragged) {
  if (dragged == nullptr) return std::nullopt;
  QString text;
  if (dragged->hasUrls() && !dragged->urls().isEmpty()) {
    text = link_text_of(dragged->urls().constFirst());
  } else if (dragged->hasText()) {
    text = dragged->text();
  } else {
    return std::nullopt;
  }
  const auto link = text::link_from_outside(text.toStdString(), text::LinkOrigin::Drop);
  if (!link) return std::nullopt;
  return QString::fromStdString(*link);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  drag_link_ = dragged_link(event->mimeData());
  if (drag_link_ && takes_drops()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (drag_link_ && takes_drops()) event->acceptProposedAction();
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  drag_link_.reset();
  QMainWindow::dragLeaveEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
  const auto link = dragged_link(event->mimeData());
  drag_link_.reset();
  if (!link || !takes_drops()) return;
  event->acceptProposedAction();
  // As if typed: the whole text replaced, through the field, so its rules apply.
  download_->link_field()->setText(*link);
  download_->link_field()->setFocus(Qt::OtherFocusReason);
}

QSize MainWindow::sizeHint() const {
  return {identity::kWindowSize.width, identity::kWindowSize.height};
}

void MainWindow::set_content_sizes(QSize content, QSize minimum) {
  const QMenuBar* bar = menuBar();
  const QSize menu(0, bar->isNativeMenuBar() ? 0 : bar->sizeHint().height());
  setMinimumSize(minimum + menu);
  resize(content + menu);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    const bool was = (static_cast<QWindowStateChangeEvent*>(event)->oldState() &
                      Qt::WindowFullScreen) != 0;
    if (was != isFullScreen()) Q_EMIT full_screen_changed(isFullScreen());
  }
  QMainWindow::changeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The page's size is the screens' area: the link row and the log area follow it.
  if (watched == screens_ && event->type() == QEvent::Resize) {
    download_->set_wide(screens_->width() >= kWideFrom);
    log_->set_window_height(screens_->height());
  }
  return QMainWindow::eventFilter(watched, event);
}

void handle_menu_event(const host::AppHandlePtr& app, const QString& id) {
  if (id == QLatin1String("open-log")) (void)app->emit("app://route/log", "null");
}

namespace {

// Файл: close the window, quit.
void add_file_menu(QMenuBar& bar, MainWindow& window) {
  QMenu* file = bar.addMenu(QStringLiteral("Файл"));
  QAction* close = file->addAction(QStringLiteral("Закрыть окно"));
  close->setShortcut(QKeySequence::Close);
  QObject::connect(close, &QAction::triggered, &window, &QWidget::close);
  QAction* quit = file->addAction(QStringLiteral("Выйти"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);
  QObject::connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
}

// Правка: the editing commands, acting on whichever text field has the focus.
void add_edit_menu(QMenuBar& bar) {
  QMenu* edit = bar.addMenu(QStringLiteral("Правка"));
  const auto edit_action = [edit](const char* slot, const QString& text,
                                  QKeySequence::StandardKey key) {
    QAction* action = edit->addAction(text);
    action->setShortcut(key);
    action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(action, &QAction::triggered, edit, [slot] {
      if (QWidget* focused = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(focused, slot);
      }
    });
  };
  edit_action("undo", QStringLiteral("Отменить"), QKeySequence::Undo);
  edit_action("redo", QStringLiteral("Повторить"), QKeySequence::Redo);
  edit->addSeparator();
  edit_action("cut", QStringLiteral("Вырезать"), QKeySequence::Cut);
  edit_action("copy", QStringLiteral("Копировать"), QKeySequence::Copy);
  edit_action("paste", QStringLiteral("Вставить"), QKeySequence::Paste);
  edit_action("selectAll", QStringLiteral("Выбрать всё"), QKeySequence::SelectAll);
}

// Вид: full screen.
void add_view_menu(QMenuBar& bar, MainWindow& window) {
  QMenu* view = bar.addMenu(QStringLiteral("Вид"));
  QAction* full_screen = view->addAction(QStringLiteral("Во весь экран"));
  full_screen->setShortcut(QKeySequence::FullScreen);
  full_screen->setObjectName(QStringLiteral("full-screen"));
  full_screen->setCheckable(true);
  // The user's choice (triggered, never emitted by setChecked) changes the window; the check mark
  // follows the window, however it entered or left full screen. Leaving gives back the state from
  // before, maximized or not.
  QObject::connect(full_screen, &QAction::triggered, &window, [&window](bool on) {
    window.setWindowState(window.windowState().setFlag(Qt::WindowFullScreen, on));
  });
  QObject::connect(&window, &MainWindow::full_screen_changed, full_screen, &QAction::setChecked);
}

// Окно, on macOS only: a macOS convention; other desktops manage windows themselves.
void add_window_menu(QMenuBar& bar, MainWindow& window) {
  if (QOperatingSystemVersion::currentType() != QOperatingSystemVersion::MacOS) return;
  QMenu* window_menu = bar.addMenu(QStringLiteral("Окно"));
  QAction* minimize = window_menu->addAction(QStringLiteral("Свернуть"));
  minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  QObject::connect(minimize, &QAction::triggered, &window, &QWidget::showMinimized);
  QAction* zoom = window_menu->addAction(QStringLiteral("Изменить масштаб"));
  QObject::connect(zoom, &QAction::triggered, &window, [&window] {
    window.isMaximized() ? window.showNormal() : window.showMaximized();
  });
}

// Справка: about.
void add_help_menu(QMenuBar& bar, MainWindow& window) {
  QMenu* help = bar.addMenu(QStringLiteral("Справка"));
  QAction* about = help->addAction(QStringLiteral("О программе"));
  about->setMenuRole(QAction::AboutRole);
  QObject::connect(about, &QAction::triggered, &window, [&window] {
    QMessageBox::about(&window, QString::fromUtf8(identity::kProductName),
                       QStringLiteral("%1 %2\nСкачивание видео по ссылке.")
                           .arg(QString::fromUtf8(identity::kProductName),
                                QString::fromLatin1(identity::kVersion)));
  });
}

// Лог: the log screen, through the host like every route.
void add_log_menu(QMenuBar& bar, MainWindow& window, const host::AppHandlePtr& app) {
  QMenu* log = bar.addMenu(QStringLiteral("Лог"));
  log->setObjectName(QStringLiteral("log-menu"));
  QAction* open_log = log->addAction(QStringLiteral("Открыть лог"));
  open_log->setObjectName(QStringLiteral("open-log"));
  QObject::connect(open_log, &QAction::triggered, &window,
                   [app, open_log] { handle_menu_event(app, open_log->objectName()); });
}

// A menu bar in the window answers the keyboard as on Linux desktops: Alt alone highlights the
// first menu (the style's hint), F10 opens it. A menu bar of the system answers by its own rules.
void open_first_menu_with_f10(QMenuBar& bar, MainWindow& window) {
  if (bar.isNativeMenuBar()) return;
  auto* open_first = new QAction(&window);
  open_first->setObjectName(QStringLiteral("open-first-menu"));
  open_first->setShortcut(QKeySequence(Qt::Key_F10));
  window.addAction(open_first);
  QAction* first = bar.actions().constFirst();
  QObject::connect(open_first, &QAction::triggered, &bar, [&bar, first] { bar.setActiveAction(first); });
}

}  // namespace

std::expected<void, QString> build_app_menu(MainWindow& window, const host::AppHandlePtr& app) {
  QMenuBar* bar = window.menuBar();
  if (bar == nullptr) return std::unexpected(QStringLiteral("не удалось создать меню"));
  add_file_menu(*bar, window);
  add_edit_menu(*bar);
  add_view_menu(*bar, window);
  add_window_menu(*bar, window);
  add_help_menu(*bar, window);
  add_log_menu(*bar, window, app);
  open_first_menu_with_f10(*bar, window);
  return {};
}

}  // namespace kadr::shell
