#include "app_main.hpp"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QWebEngineProfile>

#include <thread>

#include "host/commands.hpp"
#include "page_scheme.hpp"

namespace kadr::shell {

std::expected<std::unique_ptr<Application>, QString> build_application() {
  QApplication::setApplicationName(QString::fromUtf8(kProductName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(kProductName));
  QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  QApplication::setOrganizationDomain(QStringLiteral("velmora.com"));
  QApplication::setDesktopFileName(QString::fromLatin1(kIdentifier));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kadron.png")));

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
  // 720 x 420 of page when not maximized, never less than 560 x 360; the window opens maximized.
  app->window->set_content_sizes({720, 420}, {560, 360});
  return app;
}

void cancel_and_wait_for_download(const host::AppState& state) {
  if (!host::cancel_download(state)) return;  // nothing runs
  while (state.active_download_id()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kadr::shell
