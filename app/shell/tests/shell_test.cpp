// The window shell in-process, offscreen: identity, page origin, bridge and menu.
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "app_main.hpp"
#include "bridge.hpp"
#include "kadron/identity.hpp"
#include "kadr_test/page_script.hpp"
#include "page_scheme.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "kadr_test/scoped_env.hpp"

namespace kadr::shell {
namespace {

using namespace std::chrono_literals;

// Runs a script in the page and gives its result; a script that gives none fails the test.
QVariant evaluate(QWebEnginePage* page, const QString& script) {
  const auto result = kadr_test::run_script(page, script, 10s);
  EXPECT_TRUE(result.has_value()) << script.toStdString();
  return result.value_or(QVariant());
}

// A JavaScript string literal of `text`.
QString js_string(const QString& text) {
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Waits until the script's value is true.
bool eventually(QWebEnginePage* page, const QString& script) {
  return kadr_test::wait_until_true(page, script, 10s);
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
  const QSize normal(identity::kWindowSize.width, identity::kWindowSize.height);
  const QSize least(identity::kWindowMinimumSize.width, identity::kWindowMinimumSize.height);
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8(identity::kProductName));
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_TRUE(window.isMaximized());
  EXPECT_EQ(QApplication::applicationVersion(), identity::kVersion);
  EXPECT_EQ(QApplication::desktopFileName(), identity::kIdentifier);
  window.showNormal();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view()->size() == normal; }, 3000))
      << window.view()->width() << "x" << window.view()->height();
  window.resize(100, 100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view()->size() == least; }, 3000))
      << "the page can shrink to " << least.width() << " x " << least.height()
      << " and no further, got " << window.view()->width() << "x" << window.view()->height();
  window.showMaximized();
}

TEST_F(ShellTest, ThePageComesFromTheApplicationsOwnOrigin) {
  EXPECT_EQ(page()->url(), page_url());
  EXPECT_EQ(evaluate(page(), "location.origin").toString(), "kadron://app");
  EXPECT_EQ(evaluate(page(), "document.title").toString(),
            QString::fromUtf8(identity::kProductName));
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
      // A NUL reaches the host whole, and the host refuses it rather than cut the text there.
      {"kadron.invoke('start_download', {url: 'http://h/v.mp4\\u0000tail'})",
       QString::fromUtf8("Ссылка содержит недопустимый символ")},
      {"kadron.invoke('reveal_downloaded_file', {path: '/tmp\\u0000/x'})",
       QString::fromUtf8("Файл не найден: /tmp") + QChar(u'\0') + QStringLiteral("/x")},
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

TEST_F(ShellTest, EventNamesReachThePageWhateverCharactersTheyHold) {
  const std::string names[] = {"test://plain", "test://\"quoted\"", "test://back\\slash",
                               "test://tab\tand\nline", "test://ключ"};
  evaluate(page(), "window.__names = []; true");
  for (const std::string& name : names) {
    evaluate(page(), QStringLiteral("kadron.listen(%1, p => window.__names.push([%1, p.n])); true")
                         .arg(js_string(QString::fromStdString(name))));
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    ASSERT_TRUE(app_->handle->emit(names[i], "{\"n\":" + std::to_string(i) + "}").has_value());
  }
  ASSERT_TRUE(eventually(page(), QStringLiteral("window.__names.length === %1").arg(std::size(names))));
  const QVariantList seen = evaluate(page(), "window.__names").toList();
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const QVariantList pair = seen.value(static_cast<qsizetype>(i)).toList();
    EXPECT_EQ(pair.value(0).toString().toStdString(), names[i]);
    EXPECT_EQ(pair.value(1).toInt(), static_cast<int>(i));
  }
}

TEST_F(ShellTest, ABurstLargerThanOneMessageArrivesWholeInOrderAndInParts) {
  // A timer set by the first event runs between two parts of the burst, not after all of it.
  evaluate(page(), "window.__seen = []; window.__seenAtTimer = -1; kadron.listen('test://burst', p => { "
                   "if (window.__seen.length === 0) setTimeout(() => { window.__seenAtTimer = "
                   "window.__seen.length; }, 0); window.__seen.push(p.n); }); true");
  // Each event about 120 bytes: four messages' worth.
  const std::string filler(100, 'x');
  const int count = static_cast<int>(4 * kEventSliceBytes / 120);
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

// While the page loads, nobody listens yet: what the host sends then waits for the page, in order.
TEST_F(ShellTest, EventsSentWhileThePageLoadsArriveOnceItListens) {
  auto built = build_application();
  ASSERT_TRUE(built.has_value()) << built.error().toStdString();
  std::unique_ptr<Application> loading = std::move(*built);
  QWebEnginePage* page = loading->window->page();
  // A listener of the test's own, subscribed as early as the page's scripts subscribe.
  QWebEngineScript early;
  early.setName(QStringLiteral("early-listener"));
  early.setInjectionPoint(QWebEngineScript::DocumentCreation);
  early.setWorldId(QWebEngineScript::MainWorld);
  early.setSourceCode(QStringLiteral(
      "window.__early = []; kadron.listen('test://early', p => window.__early.push(p.n));"));
  page->scripts().insert(early);
  loading->window->show();

  // The load has only begun: the menu item, and events from another thread.
  QAction* open_log = loading->window->menuBar()->findChild<QAction*>("open-log");
  ASSERT_NE(open_log, nullptr);
  open_log->trigger();
  std::thread sender([handle = loading->handle] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(handle->emit("test://early", "{\"n\":" + std::to_string(i) + "}").has_value());
    }
  });
  sender.join();
  EXPECT_FALSE(loading->window->bridge()->page_connected());

  ASSERT_TRUE(eventually(page, "location.hash === '#/log'"))
      << "the page never got the log route sent while it loaded";
  ASSERT_TRUE(eventually(page, "window.__early.length === 100"))
      << evaluate(page, "JSON.stringify(window.__early)").toString().toStdString();
  EXPECT_TRUE(evaluate(page, "window.__early.every((n, i) => n === i)").toBool());
}

// Some desktops keep xdg-open running as long as the file manager it opened: neither the reply
// nor the window may wait for it.
TEST_F(ShellTest, RevealAnswersAndTheWindowGoesOnWhileTheFileManagerRuns) {
  kadr_test::TempDir tmp;
  const kadr_test::FakePrograms bin;
  bin.add("gdbus", "#!/bin/sh\nexit 1\n");
  bin.add("xdg-open", kadr_test::lingering_script(tmp / "xdg-open.pid"));
  const std::filesystem::path file = tmp / "v.mp4";
  kadr_test::write_file(file, "");

  evaluate(page(), "window.__next = []; window.__stopNext = kadron.listen('test://next', p => "
                   "window.__next.push(p)); window.__reply = undefined; true");
  evaluate(page(), QStringLiteral("kadron.invoke('reveal_downloaded_file', {path: %1}).then("
                                  "v => window.__reply = 'ok:' + v, e => window.__reply = 'error:' + e); true")
                       .arg(js_string(QString::fromStdString(file.native()))));
  (void)app_->handle->emit("test://next", "1");
  ASSERT_TRUE(eventually(page(), "window.__reply !== undefined && window.__next.length === 1"));
  EXPECT_EQ(evaluate(page(), "window.__reply").toString(), "ok:null");

  const pid_t xdg_open = kadr_test::wait_for_number(tmp / "xdg-open.pid");
  ASSERT_GT(xdg_open, 0);
  EXPECT_TRUE(!kadr_test::process_ended(xdg_open))
      << "the reply or the event waited until xdg-open ended";
  ::kill(xdg_open, SIGKILL);
  EXPECT_TRUE(kadr_test::eventually([&] { return !kadr_test::process_exists(xdg_open); }))
      << "xdg-open stays a zombie";
  evaluate(page(), "window.__stopNext(); true");
}

}  // namespace
}  // namespace kadr::shell

int main(int argc, char** argv) {
  kadr::shell::register_page_scheme();
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
