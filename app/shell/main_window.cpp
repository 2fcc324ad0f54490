#include "main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "kadron/identity.hpp"
#include "page_scheme.hpp"

namespace kadr::shell {
namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return is_page_origin(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

MainWindow::MainWindow(host::AppState state, std::shared_ptr<QtAppHandle> app)
    : view_(new QWebEngineView(this)),
      page_(new AppPage(QWebEngineProfile::defaultProfile(), view_)),
      bridge_(new PageBridge(std::move(state), app, this)),
      channel_(new QWebChannel(this)) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QString::fromUtf8(identity::kProductName));
  app->attach(bridge_);

  channel_->registerObject(QStringLiteral("kadron"), bridge_);
  page_->setWebChannel(channel_);
  // The page is dark whatever the system says; no white flash before it paints.
  page_->setBackgroundColor(QColor(0x02, 0x06, 0x17));
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

  QWebEngineScript script;
  script.setName(QStringLiteral("kadron-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                       QStringLiteral("\n") + read_resource(QStringLiteral(":/shell/bridge.js")));
  page_->scripts().insert(script);

  view_->setPage(page_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  setCentralWidget(view_);
  view_->load(page_url());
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

void handle_menu_event(const host::AppHandlePtr& app, const QString& id) {
  if (id == QLatin1String("open-log")) (void)app->emit("app://route/log", "null");
}

std::expected<void, QString> build_app_menu(MainWindow& window, const host::AppHandlePtr& app) {
  QMenuBar* bar = window.menuBar();
  if (bar == nullptr) return std::unexpected(QStringLiteral("не удалось создать меню"));
  QWebEnginePage* page = window.page();
  const auto page_action = [page](QMenu* menu, QWebEnginePage::WebAction web_action,
                                  const QString& text, QKeySequence::StandardKey key) {
    QAction* action = menu->addAction(text);
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, page,
                     [page, web_action] { page->triggerAction(web_action); });
  };

  QMenu* file = bar->addMenu(QStringLiteral("Файл"));
  QAction* close = file->addAction(QStringLiteral("Закрыть окно"));
  close->setShortcut(QKeySequence::Close);
  QObject::connect(close, &QAction::triggered, &window, &QWidget::close);
  QAction* quit = file->addAction(QStringLiteral("Выйти"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);
  QObject::connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);

  QMenu* edit = bar->addMenu(QStringLiteral("Правка"));
  page_action(edit, QWebEnginePage::Undo, QStringLiteral("Отменить"), QKeySequence::Undo);
  page_action(edit, QWebEnginePage::Redo, QStringLiteral("Повторить"), QKeySequence::Redo);
  edit->addSeparator();
  page_action(edit, QWebEnginePage::Cut, QStringLiteral("Вырезать"), QKeySequence::Cut);
  page_action(edit, QWebEnginePage::Copy, QStringLiteral("Копировать"), QKeySequence::Copy);
  page_action(edit, QWebEnginePage::Paste, QStringLiteral("Вставить"), QKeySequence::Paste);
  page_action(edit, QWebEnginePage::SelectAll, QStringLiteral("Выбрать всё"),
              QKeySequence::SelectAll);

  QMenu* view = bar->addMenu(QStringLiteral("Вид"));
  QAction* full_screen = view->addAction(QStringLiteral("Во весь экран"));
  full_screen->setShortcut(QKeySequence::FullScreen);
  full_screen->setCheckable(true);
  QObject::connect(full_screen, &QAction::toggled, &window, [&window](bool on) {
    on ? window.showFullScreen() : window.showMaximized();
  });
  // The Window menu is a macOS convention; other desktops manage windows themselves.
  if (QOperatingSystemVersion::currentType() == QOperatingSystemVersion::MacOS) {
    QMenu* window_menu = bar->addMenu(QStringLiteral("Окно"));
    QAction* minimize = window_menu->addAction(QStringLiteral("Свернуть"));
    minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    QObject::connect(minimize, &QAction::triggered, &window, &QWidget::showMinimized);
    QAction* zoom = window_menu->addAction(QStringLiteral("Изменить масштаб"));
    QObject::connect(zoom, &QAction::triggered, &window, [&window] {
      window.isMaximized() ? window.showNormal() : window.showMaximized();
    });
  }
  QMenu* help = bar->addMenu(QStringLiteral("Справка"));
  QAction* about = help->addAction(QStringLiteral("О программе"));
  about->setMenuRole(QAction::AboutRole);
  QObject::connect(about, &QAction::triggered, &window, [&window] {
    QMessageBox::about(&window, QString::fromUtf8(identity::kProductName),
                       QStringLiteral("%1 %2\nСкачивание видео по ссылке.")
                           .arg(QString::fromUtf8(identity::kProductName),
                                QString::fromLatin1(identity::kVersion)));
  });

  QMenu* log = bar->addMenu(QStringLiteral("Лог"));
  log->setObjectName(QStringLiteral("log-menu"));
  QAction* open_log = log->addAction(QStringLiteral("Открыть лог"));
  open_log->setObjectName(QStringLiteral("open-log"));
  QObject::connect(open_log, &QAction::triggered, &window,
                   [app, open_log] { handle_menu_event(app, open_log->objectName()); });
  return {};
}

}  // namespace kadr::shell
