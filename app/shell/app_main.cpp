#include "app_main.hpp"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QWebEngineProfile>

#include "kadron/identity.hpp"
#include "page_scheme.hpp"

namespace kadr::shell {

std::expected<std::unique_ptr<Application>, QString> build_application() {
  QApplication::setApplicationName(QString::fromUtf8(identity::kProductName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(identity::kProductName));
  QApplication::setApplicationVersion(QString::fromLatin1(identity::kVersion));
  QApplication::setOrganizationDomain(QString::fromLatin1(identity::kOrganizationDomain));
  // The desktop finds the launcher entry, and with it the icon, by this name (the Wayland app id).
  QApplication::setDesktopFileName(QString::fromLatin1(identity::kIdentifier));
  // The installed icon theme's icon of that name; the built-in one when it is not installed.
  QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(identity::kIdentifier),
                                               QIcon(QStringLiteral(":/icons/kadron.png"))));

  if (!QFile::exists(QStringLiteral(":/page/index.html"))) {
    return std::unexpected(QStringLiteral("в программе нет страницы окна (index.html)"));
  }

  auto app = std::make_unique<Application>();
  auto* profile = QWebEngineProfile::defaultProfile();
  if (profile->urlSchemeHandler(kPageScheme) == nullptr) {
    profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile));
  }
  app->window = std::make_unique<MainWindow>(app->state, app->handle);
  if (auto menu = build_app_menu(*app->window, app->handle); !menu) {
    return std::unexpected(menu.error());
  }
  // The page's size when not maximized, and its least; the window opens maximized.
  const auto size = [](identity::Size s) { return QSize(s.width, s.height); };
  app->window->set_content_sizes(size(identity::kWindowSize), size(identity::kWindowMinimumSize));
  return app;
}

}  // namespace kadr::shell
