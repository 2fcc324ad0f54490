// 20,000 "log" payloads sent in one burst while the log screen is open: the time until the last
// line is on screen, and the longest stretch the page could not run anything else (a 16 ms
// interval timer in the page records its gaps). Runs the real window offscreen.
// Usage: QT_QPA_PLATFORM=offscreen log_burst_bench [lines]
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app_main.hpp"
#include "host/download_payload.hpp"
#include "kadr_test/page_script.hpp"
#include "page_scheme.hpp"

using namespace std::chrono_literals;

namespace {

QVariant evaluate(QWebEnginePage* page, const QString& script) {
  return kadr_test::run_script(page, script, 60s).value_or(QVariant());
}

}  // namespace

int main(int argc, char** argv) {
  kadr::shell::register_page_scheme();
  QApplication application(argc, argv);
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;

  auto app = kadr::shell::build_application();
  if (!app) return 1;
  (*app)->window->showMaximized();
  QWebEnginePage* page = (*app)->window->page();
  if (!kadr_test::wait_until_true(page, "document.querySelector('#root > *') !== null", 30s)) {
    return 1;
  }

  auto& handle = *(*app)->handle;
  (void)host::emit_download(handle, host::payload::Started{1, "/tmp/bench.log"});
  (void)handle.emit("app://route/log", "null");
  if (!kadr_test::wait_until_true(page, "document.querySelector('.log-screen') !== null", 10s)) {
    return 1;
  }
  evaluate(page, "window.__gaps = []; window.__last = performance.now(); "
                 "setInterval(() => { const n = performance.now(); window.__gaps.push(n - window.__last); "
                 "window.__last = n; }, 16); true");
  QTest::qWait(200);

  const QString last = QStringLiteral("line %1 of the burst").arg(lines - 1);
  const auto began = std::chrono::steady_clock::now();
  std::thread sender([&handle, lines] {
    for (int i = 0; i < lines; ++i) {
      host::emit_download_log(handle, 1, "line " + std::to_string(i) + " of the burst");
    }
  });
  sender.join();
  // Poll from a timer rather than from nested waits: one page query at a time.
  bool shown = false;
  QTimer poll;
  poll.setInterval(50);
  bool asking = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (asking) return;
    asking = true;
    page->runJavaScript("(() => { const t = document.querySelector('.log-text'); "
                        "return t !== null && t.textContent.includes(" +
                            QStringLiteral("'%1'").arg(last) + "); })()",
                        [&](const QVariant& v) {
                          asking = false;
                          if (v.toBool()) shown = true;
                        });
  });
  poll.start();
  (void)QTest::qWaitFor([&] { return shown; }, 600000);
  poll.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double max_gap = evaluate(page, "Math.max(...window.__gaps)").toDouble();
  const int line_count =
      evaluate(page, "document.querySelector('.log-text').textContent.split('\\n').filter(Boolean).length")
          .toInt();
  std::printf("log burst: %d payloads, last line shown after %.2f s (%s), %d lines on screen, "
              "longest page stall %.0f ms\n",
              lines, seconds, shown ? "shown" : "NOT shown", line_count, max_gap);
  return shown ? 0 : 1;
}
