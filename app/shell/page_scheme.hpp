#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace kadr::shell {

// The page's own origin: kadron://app/. Its files are compiled into the program; nothing is fetched
// from the network.
inline constexpr char kPageScheme[] = "kadron";
inline constexpr char kPageHost[] = "app";
QUrl page_url(const QString& path = QStringLiteral("/index.html"));
bool is_page_origin(const QUrl& url);

// Declares the scheme to the web engine; must run before the application object exists.
void register_page_scheme();

// Serves the embedded page files (resource prefix /page) with their content types.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace kadr::shell
