// The window shell in-process, offscreen: identity, page origin, bridge and menu.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWebEngineView>

#include <thread>

#include <gtest/gtest.h>

#include "app_main.hpp"
#include "bridge.hpp"
#include "page_scheme.hpp"

namespace kadr::shell {
namespace {

// Runs a script in the page and gives its result (scripts here return plain values).
QVariant evaluate(QWebEnginePage* page, const QString& script) {
  QVariant result;
  bool done = false;
  page->runJavaScript(script, [&](const QVariant& value) {
    result = value;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000)) << script.toStdString();
  return result;
}

// Waits until the script's value is true.
bool eventually(QWebEnginePage* page, const QString& script, int ms = 10000) {
  return QTest::qWaitFor([&] { return evaluate(page, script).toBool(); }, ms);
}

class ShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build_application();
    ASSERT_TRUE(built.has_value()) << built.error().toStdString();
    app_ = built->release();
    app_->window->showMaximized();
    ASSERT_TRUE(eventually(page(), "typeof window.kadron === 'object' && "
                                   "document.querySelector('#root > *') !== null"));
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static QWebEnginePage* page() { return app_->window->page(); }

  static inline Application* app_ = nullptr;
};

TEST_F(ShellTest, WindowIdentityAndSize) {
  MainWindow& window = *app_->window;
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Кадрон"));
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_TRUE(window.isMaximized());
  EXPECT_EQ(QApplication::applicationVersion(), "0.3.0");
  EXPECT_EQ(QApplication::desktopFileName(), "com.velmora.kadr");
  window.showNormal();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view()->size() == QSize(720, 420); }, 3000))
      << window.view()->width() << "x" << window.view()->height();
  window.resize(100, 100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view()->size() == QSize(560, 360); }, 3000))
      << "the page can shrink to 560 x 360 and no further, got " << window.view()->width() << "x"
      << window.view()->height();
  window.showMaximized();
}

TEST_F(ShellTest, ThePageComesFromTheApplicationsOwnOrigin) {
  EXPECT_EQ(page()->url(), page_url());
  EXPECT_EQ(evaluate(page(), "location.origin").toString(), "kadron://app");
  EXPECT_EQ(evaluate(page(), "document.title").toString(), QString::fromUtf8("Кадрон"));
  EXPECT_EQ(evaluate(page(), "document.documentElement.lang").toString(), "ru");
}

TEST_F(ShellTest, NavigationToAnyOtherOriginIsRefused) {
  evaluate(page(), "location.href = 'https://example.com/'; true");
  QTest::qWait(500);
  EXPECT_EQ(page()->url(), page_url());
  evaluate(page(), "window.open('https://example.com/'); true");
  QTest::qWait(200);
  EXPECT_EQ(page()->url(), page_url());
}

TEST_F(ShellTest, TheBridgeRefusesWhatTheHostDoesNotOffer) {
  struct Case {
    QString call;
    QString expected;
  };
  const Case cases[] = {
      {"kadron.invoke('format_disk', {})", unknown_command_text("format_disk")},
      {"kadron.invoke('start_download', {})", missing_argument_text("start_download", "url")},
      {"kadron.invoke('start_download', {url: 42})", missing_argument_text("start_download", "url")},
      {"kadron.invoke('reveal_downloaded_file', {})",
       missing_argument_text("reveal_downloaded_file", "path")},
      {"kadron.invoke('start_download', {url: '   '})", QString::fromUtf8("Укажите ссылку на видео")},
  };
  for (const auto& c : cases) {
    evaluate(page(), "window.__reply = undefined; " + c.call +
                         ".then(v => window.__reply = 'ok:' + v, e => window.__reply = 'error:' + e); true");
    ASSERT_TRUE(eventually(page(), "window.__reply !== undefined")) << c.call.toStdString();
    EXPECT_EQ(evaluate(page(), "window.__reply").toString(), "error:" + c.expected)
        << c.call.toStdString();
  }
}

TEST_F(ShellTest, EventsFromAnyThreadArriveInOrder) {
  evaluate(page(), "window.__seen = []; window.__stop = kadron.listen('test://order', p => "
                   "window.__seen.push(p.n)); true");
  std::thread sender([handle = app_->handle] {
    for (int i = 0; i < 200; ++i) (void)handle->emit("test://order", "{\"n\":" + std::to_string(i) + "}");
  });
  sender.join();
  ASSERT_TRUE(eventually(page(), "window.__seen.length === 200"));
  EXPECT_TRUE(evaluate(page(), "window.__seen.every((n, i) => n === i)").toBool());
  // After unsubscribing nothing more arrives.
  evaluate(page(), "window.__stop(); true");
  (void)app_->handle->emit("test://order", "{\"n\":999}");
  QTest::qWait(300);
  EXPECT_EQ(evaluate(page(), "window.__seen.length").toInt(), 200);
}

TEST_F(ShellTest, ABurstLargerThanOneMessageArrivesWholeInOrderAndInParts) {
  // A timer set by the first event runs between two parts of the burst, not after all of it.
  evaluate(page(), "window.__seen = []; window.__seenAtTimer = -1; kadron.listen('test://burst', p => { "
                   "if (window.__seen.length === 0) setTimeout(() => { window.__seenAtTimer = "
                   "window.__seen.length; }, 0); window.__seen.push(p.n); }); true");
  const int count = 4000;
  const std::string filler(100, 'x');
  std::thread sender([handle = app_->handle, count, &filler] {
    for (int i = 0; i < count; ++i) {
      (void)handle->emit("test://burst", "{\"n\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}");
    }
  });
  sender.join();
  ASSERT_TRUE(eventually(page(), QStringLiteral("window.__seen.length === %1").arg(count)));
  EXPECT_TRUE(evaluate(page(), "window.__seen.every((n, i) => n === i)").toBool());
  const int at_timer = evaluate(page(), "window.__seenAtTimer").toInt();
  EXPECT_GT(at_timer, 0);
  EXPECT_LT(at_timer, count);
}

TEST_F(ShellTest, TheLogMenuItemReachesThePage) {
  QMenu* log = app_->window->menuBar()->findChild<QMenu*>("log-menu");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->title(), QString::fromUtf8("Лог"));
  ASSERT_EQ(log->actions().size(), 1);
  QAction* open_log = log->actions().front();
  EXPECT_EQ(open_log->objectName(), "open-log");
  EXPECT_EQ(open_log->text(), QString::fromUtf8("Открыть лог"));
  EXPECT_TRUE(open_log->isEnabled());
  EXPECT_TRUE(open_log->shortcut().isEmpty());

  evaluate(page(), "window.__routes = []; kadron.listen('app://route/log', p => "
                   "window.__routes.push(p)); true");
  // Items of the usual menus never send the route.
  for (QAction* menu : app_->window->menuBar()->actions()) {
    if (menu->menu() == nullptr || menu->menu() == log) continue;
    for (QAction* item : menu->menu()->actions()) {
      if (item->text() == QString::fromUtf8("Копировать") ||
          item->text() == QString::fromUtf8("Выбрать всё")) {
        item->trigger();
      }
    }
  }
  open_log->trigger();
  ASSERT_TRUE(eventually(page(), "window.__routes.length === 1"));
  EXPECT_TRUE(evaluate(page(), "window.__routes[0] === null").toBool());
  EXPECT_TRUE(eventually(page(), "location.hash === '#/log'")) << evaluate(page(), "location.href + ' ' + document.body.innerHTML.slice(0, 300)").toString().toStdString();
}

}  // namespace
}  // namespace kadr::shell

int main(int argc, char** argv) {
  kadr::shell::register_page_scheme();
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
