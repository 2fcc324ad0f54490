/*
 * Builds and recognises the page's addresses, declares their scheme to the web engine and answers
 * requests from the program's resources. The builder and the check share the scheme and host
 * constants, so what page_url makes passes the first test in requestStarted. From there the URL's
 * path picks a resource, whose bytes go back through a memory buffer.
 */
#include "page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace kadr::shell {

// The path needs its leading slash: after a host, QUrl treats a relative path as invalid.
QUrl page_url(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kPageScheme));
  url.setHost(QString::fromLatin1(kPageHost));
  url.setPath(path);
  return url;
}

bool is_page_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure and local: treated like https for web features (clipboard), unreachable from the web.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QByteArray content_type(const QString& path) {
  if (path.endsWith(QLatin1String(".html"))) return "text/html";
  if (path.endsWith(QLatin1String(".js"))) return "text/javascript";
  if (path.endsWith(QLatin1String(".css"))) return "text/css";
  if (path.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
  if (path.endsWith(QLatin1String(".png"))) return "image/png";
  if (path.endsWith(QLatin1String(".ico"))) return "image/x-icon";
  // Endings match by case: "/a.PNG" lands here.
  return "application/octet-stream";
}

}  // namespace

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_page_origin(url) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
  // Only files inside the embedded page; QUrl has already resolved any "..".
  QFile file(QStringLiteral(":/page") + path);
  if (path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The engine reads the buffer after this method returns, so it lives on the heap, owned by the
  // job.
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(content_type(path), buffer);
}

}  // namespace kadr::shell
