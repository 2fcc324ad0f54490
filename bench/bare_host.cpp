// The floor the application's start and memory are measured against: the smallest Qt WebEngine
// window that serves one fixed page from a scheme of its own. No menu, no bridge, no page bundle.
// It uses the application's scheme and host name so that the same end-to-end harness drives both.
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><div id=\"root\"><p>ready</p></div><script>window.kadron = {};</script></body></html>";

class FixedPage : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    body->setData(QByteArray(kPage));
    body->open(QIODevice::ReadOnly);
    job->reply("text/html", body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("kadron");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication app(argc, argv);
  FixedPage handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("kadron", &handler);
  QWebEngineView view;
  view.resize(720, 420);
  view.load(QUrl(QStringLiteral("kadron://app/index.html")));
  // Maximized like the application, so both draw the same area.
  view.showMaximized();
  return app.exec();
}
