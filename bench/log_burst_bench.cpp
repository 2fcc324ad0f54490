// A burst of "log" payloads sent at once, in the real window offscreen, as a download's output
// arrives: from a worker thread while the window runs.
//
// With the log screen open (the default): the time until the last line is in the log area, the
// longest stretch the window's thread could not run anything else (a 0 ms timer records the gaps
// between its turns), whether "Скопировать лог" copies the whole log exactly, and the process's
// resident memory before and after against the size of the log text.
// With the download screen open: the same burst with a "progress" payload after every 1,000 lines,
// and when the last percentage was drawn.
//
// Usage: QT_QPA_PLATFORM=offscreen log_burst_bench [lines] [--download-screen]
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_main.hpp"
#include "host/download_payload.hpp"
#include "painted.hpp"
#include "screens.hpp"

namespace {

// The process's resident memory in KiB, from /proc (0 elsewhere).
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int lines = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 100000;
  const bool download_screen = argc > 1 && std::string(argv[argc - 1]) == "--download-screen";

  auto built = kadr::shell::build_application();
  if (!built) return 1;
  auto& app = **built;
  app.window->showMaximized();
  (void)QTest::qWaitForWindowExposed(app.window.get());
  if (!download_screen) app.model->open_log();
  QApplication::processEvents();

  const auto handle = app.handle;
  const auto emit = [&handle](host::DownloadPayload payload) {
    (void)host::emit_download(*handle, std::move(payload));
  };
  emit(host::payload::Started{1, "/tmp/bench.log"});
  QTest::qWait(50);
  const long before = resident_kib();

  // The window's thread: gaps between turns of a 0 ms timer.
  QElapsedTimer clock;
  clock.start();
  qint64 last_turn = 0;
  qint64 longest_gap = 0;
  QTimer turns;
  turns.setInterval(0);
  QObject::connect(&turns, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last_turn != 0) longest_gap = std::max(longest_gap, now - last_turn);
    last_turn = now;
  });
  turns.start();

  std::size_t text_bytes = 0;
  std::thread sender([&] {
    for (int i = 0; i < lines; ++i) {
      std::string line = fmt::format("[download] line {} of the burst, {}", i + 1, std::string(40, 'x'));
      text_bytes += line.size() + 10;
      emit(host::payload::Log{1, download::OutputStream::Stdout, std::move(line)});
      if (download_screen && (i + 1) % 1000 == 0) {
        emit(host::payload::Progress{1, 100.0 * (i + 1) / lines, 10, 1024 * 1024});
      }
    }
  });

  QPlainTextEdit* area = app.window->log_screen()->text_area();
  const std::string last = fmt::format("line {} of the burst", lines);
  QLabel* percent = app.window->findChild<QLabel*>(QStringLiteral("percent"));
  const auto done = [&] {
    if (download_screen) return percent != nullptr && percent->text() == QStringLiteral("Завершение...");
    return area->document()->blockCount() >= lines &&
           area->document()->lastBlock().text().contains(QString::fromStdString(last));
  };
  while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double shown_after = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  turns.stop();
  sender.join();
  const long after = resident_kib();

  fmt::print("lines {}: last {} after {:.3f} s, longest stall {:.1f} ms\n", lines,
             download_screen ? "percentage" : "line", shown_after,
             static_cast<double>(longest_gap) / 1e6);
  if (!download_screen) {
    QApplication::clipboard()->setText(QString());
    app.window->findChild<QPushButton*>(QStringLiteral("copy-log"))->click();
    const bool exact = QApplication::clipboard()->text().toStdString() == app.model->state().log_lines.text();
    fmt::print("copy: {}\n", exact ? "the whole log, exactly" : "DIFFERENT");
  }
  fmt::print("memory: {:.1f} MiB resident before, {:.1f} MiB after; log text {:.1f} MiB\n",
             static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0,
             static_cast<double>(text_bytes) / (1024.0 * 1024.0));
  return 0;
}
