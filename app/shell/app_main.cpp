#include "app_main.hpp"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include "kadron/identity.hpp"
#include "look.hpp"

namespace kadr::shell {

namespace {

// Qt's own texts (a text field's context menu, the standard dialogs' buttons, the application menu
// of a Mac) in Russian, as every text of the application is, whatever the system's language: the
// bundle's copy on macOS (Contents/Resources/translations, which the package puts there), else Qt's
// translations folder. Without them those texts stay English.
void load_qt_translations(QApplication& application) {
  const QStringList folders = {
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../Resources/translations")),
      QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
  auto* translator = new QTranslator(&application);
  for (const QString& folder : folders) {
    if (translator->load(QStringLiteral("qtbase_ru"), folder)) {
      QCoreApplication::installTranslator(translator);
      return;
    }
  }
  delete translator;
}

}  // namespace

std::expected<std::unique_ptr<Application>, QString> build_application() {
  QApplication::setApplicationName(QString::fromUtf8(identity::kProductName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(identity::kProductName));
  QApplication::setApplicationVersion(QString::fromLatin1(identity::kVersion));
  QApplication::setOrganizationDomain(QString::fromLatin1(identity::kOrganizationDomain));
  // The desktop finds the launcher entry, and with it the icon, by this name (the Wayland app id).
  QApplication::setDesktopFileName(QString::fromLatin1(identity::kIdentifier));
#if !defined(__APPLE__)
  // The installed icon theme's icon of that name; the built-in one when it is not installed. On a
  // Mac the Dock shows the bundle's icon, in every size it has: an application icon set here would
  // replace it with this one picture while the application runs.
  QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(identity::kIdentifier),
                                               QIcon(QStringLiteral(":/icons/kadron.png"))));
#endif
  if (auto* application = qobject_cast<QApplication*>(QApplication::instance())) {
    load_qt_translations(*application);
    apply_look(*application);
  }

  auto app = std::make_unique<Application>();
  app->host = std::make_unique<QtHost>(app->state, app->handle, app->context.get());
  app->model = std::make_unique<page::PageModel>(*app->host);
  app->window = std::make_unique<MainWindow>(*app->model);
  MainWindow* window = app->window.get();
  app->handle->attach(window, [window](std::deque<HostEvent>& events,
                                       std::chrono::steady_clock::time_point deadline) {
    window->take_events(events, deadline);
  });
  app->desktop = std::make_unique<DesktopIntegration>(*app->window);
  if (auto menu = build_app_menu(*app->window, app->handle); !menu) {
    return std::unexpected(menu.error());
  }
  // The content's size when not maximized, and its least; the window opens maximized.
  const auto size = [](identity::Size s) { return QSize(s.width, s.height); };
  app->window->set_content_sizes(size(identity::kWindowSize), size(identity::kWindowMinimumSize));
  return app;
}

}  // namespace kadr::shell
