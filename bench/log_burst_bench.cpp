// A burst of "log" payloads sent at once, in the real window offscreen.
//
// With the log screen open (the default): the time until the last line can be shown (the area
// scrolled to its end holds it), the longest stretch the page could not run anything else (a 16 ms
// interval timer in the page records its gaps), whether "Скопировать лог" copies the whole log
// exactly, and the page's memory after the burst.
// With the download screen open: the same burst with a "progress" payload after every 1,000 lines;
// how often the percentage was drawn during the burst and when the last one was shown.
// Both also print, for the busiest threads of the window and its web engine, how long each ran
// and how long it waited for a core until the last line or value was shown: on a machine with
// few cores the page's thread waits behind the others.
//
// Usage: QT_QPA_PLATFORM=offscreen log_burst_bench [lines] [--download-screen]
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_main.hpp"
#include "host/download_payload.hpp"
#include "kadr_test/page_script.hpp"
#include "page_scheme.hpp"

namespace {

using namespace std::chrono_literals;

// The script's value, or an invalid one when none came within a minute.
QVariant evaluate(QWebEnginePage* page, const QString& script) {
  return kadr_test::run_script(page, script, 60s).value_or(QVariant());
}

// The text a promise made by the script resolves with (or its failure).
QString evaluate_async(QWebEnginePage* page, const QString& script) {
  const QVariant started = evaluate(
      page, QStringLiteral("window.__result = null; Promise.resolve().then(() => %1).then("
                           "(r) => { window.__result = String(r); }, (e) => { window.__result = 'failed: ' + e; }); true")
                .arg(script));
  if (!started.toBool()) return QStringLiteral("failed: the script does not run");
  if (!kadr_test::wait_until_true(page, "window.__result !== null", 120s)) {
    return QStringLiteral("no answer");
  }
  return evaluate(page, "window.__result").toString();
}

// Asks the page one question every 50 ms, never two at a time, until it answers true.
bool poll_until(QWebEnginePage* page, const QString& script, int ms) {
  const auto asking = std::make_shared<bool>(false);
  const auto answered = std::make_shared<bool>(false);
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (*asking) return;
    *asking = true;
    page->runJavaScript(script, [asking, answered](const QVariant& v) {
      *asking = false;
      if (v.toBool()) *answered = true;
    });
  });
  poll.start();
  (void)QTest::qWaitFor([&] { return *answered; }, ms);
  return *answered;
}

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// This program and the processes it started (the web engine's), each with its part: "window"
// for this one, "page" for a renderer, "engine" for the rest. Empty where /proc is not there to
// ask. Only descendants count: other programs may run web engines too.
std::map<long, std::string> own_processes() {
  std::map<long, std::string> own;
  if (!fs::exists("/proc/self/stat")) return own;
  std::map<long, long> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    // After the name: the state, then the parent's id.
    parent[std::atol(entry.path().filename().c_str())] = std::atol(stat.c_str() + end + 4);
  }
  const auto descends = [&](long pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      const auto it = parent.find(pid);
      if (it == parent.end()) return false;
      pid = it->second;
      if (pid == ::getpid()) return true;
    }
    return false;
  };
  own[::getpid()] = "window";
  for (const auto& [pid, ppid] : parent) {
    if (!descends(pid)) continue;
    // Renderers are forked from a zygote and keep its command line.
    const std::string parent_args = read_file(fs::path("/proc") / std::to_string(ppid) / "cmdline");
    own[pid] = parent_args.find("--type=zygote") != std::string::npos ? "page" : "engine";
  }
  return own;
}

// Resident memory of this program's web engine renderers (the page), in MiB; -1 where /proc is
// not there to ask.
double renderer_rss_mib() {
  if (!fs::exists("/proc/self/stat")) return -1;
  double kib = 0;
  for (const auto& [pid, part] : own_processes()) {
    if (part != "page") continue;
    std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kib += std::atof(line.c_str() + 6);
    }
  }
  return kib / 1024.0;
}

// Time each thread of this program and its web engine has run, and has waited ready to run
// while the cores were busy, in nanoseconds, by "part/thread name" (threads of one name added
// up). Empty where the kernel does not keep these figures.
struct ThreadTime {
  double run_ns = 0;
  double wait_ns = 0;
};
std::map<std::string, ThreadTime> thread_times() {
  std::map<std::string, ThreadTime> times;
  for (const auto& [pid, part] : own_processes()) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
      std::string name = read_file(task.path() / "comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      std::istringstream stat(read_file(task.path() / "schedstat"));
      double run = 0, wait = 0;
      if (!(stat >> run >> wait)) continue;
      ThreadTime& t = times[part + "/" + name];
      t.run_ns += run;
      t.wait_ns += wait;
    }
  }
  return times;
}

// The threads that ran longest between two readings: "name run/waited ms", longest first.
std::string busiest_threads(const std::map<std::string, ThreadTime>& before,
                            const std::map<std::string, ThreadTime>& after, std::size_t count) {
  std::vector<std::pair<std::string, ThreadTime>> spent;
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    const ThreadTime b = it == before.end() ? ThreadTime{} : it->second;
    spent.push_back({name, {t.run_ns - b.run_ns, t.wait_ns - b.wait_ns}});
  }
  std::sort(spent.begin(), spent.end(),
            [](const auto& a, const auto& b) { return a.second.run_ns > b.second.run_ns; });
  std::string text;
  for (std::size_t i = 0; i < spent.size() && i < count; ++i) {
    if (!text.empty()) text += ", ";
    text += spent[i].first + " " + std::to_string(std::lround(spent[i].second.run_ns / 1e6)) + "/" +
            std::to_string(std::lround(spent[i].second.wait_ns / 1e6));
  }
  return text.empty() ? "not known here" : text;
}

struct PageMemory {
  double heap_mib = 0;
  double renderer_mib = 0;
  int nodes = 0;
};

// The page's JavaScript heap after a full collection (the flags below make it exact and
// collectable), the renderer's resident memory and the number of elements.
PageMemory page_memory(QWebEnginePage* page) {
  const QVariantList v =
      evaluate(page, "(() => { if (window.gc) window.gc(); "
                     "return [performance.memory ? performance.memory.usedJSHeapSize : -1048576, "
                     "document.getElementsByTagName('*').length]; })()")
          .toList();
  PageMemory m;
  m.heap_mib = v.value(0).toDouble() / (1024.0 * 1024.0);
  m.nodes = v.value(1).toInt();
  m.renderer_mib = renderer_rss_mib();
  return m;
}

QString js_string(const std::string& text) {
  return QStringLiteral("'%1'").arg(QString::fromStdString(text));
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 100000;
  bool download_screen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--download-screen") {
      download_screen = true;
    } else if (const int n = std::atoi(argv[i]); n > 0) {
      lines = n;
    } else {
      std::fprintf(stderr, "usage: log_burst_bench [lines] [--download-screen]\n");
      return 2;
    }
  }
  const int progress_every = 1000;
  if (download_screen && lines < progress_every) {
    std::fprintf(stderr, "log_burst_bench: the download screen needs at least %d lines\n",
                 progress_every);
    return 2;
  }
  // Exact heap figures and a collection on demand, for the memory line.
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  flags += " --enable-precise-memory-info --js-flags=--expose-gc";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

  kadr::shell::register_page_scheme();
  QApplication application(argc, argv);
  auto app = kadr::shell::build_application();
  if (!app) return 1;
  (*app)->window->showMaximized();
  QWebEnginePage* page = (*app)->window->page();
  if (!kadr_test::wait_until_true(page, "document.querySelector('#root > *') !== null", 30s)) {
    return 1;
  }

  auto& handle = *(*app)->handle;
  (void)host::emit_download(handle, host::payload::Started{1, "/tmp/bench.log"});
  if (download_screen) {
    if (!kadr_test::wait_until_true(page, "document.querySelector('.progress-percent') !== null",
                                    10s)) {
      return 1;
    }
  } else {
    (void)handle.emit("app://route/log", "null");
    if (!kadr_test::wait_until_true(page, "document.querySelector('.log-screen') !== null", 10s)) {
      return 1;
    }
  }
  const PageMemory before = page_memory(page);
  // The gap timer, and on the download screen every drawn change of the percentage.
  evaluate(page, "window.__gaps = []; window.__last = performance.now(); "
                 "setInterval(() => { const n = performance.now(); window.__gaps.push(n - window.__last); "
                 "window.__last = n; }, 16); "
                 "window.__drawn = []; const p = document.querySelector('.progress-percent'); "
                 "if (p) new MutationObserver(() => window.__drawn.push([performance.now(), p.textContent]))"
                 ".observe(p, { childList: true, characterData: true, subtree: true }); true");
  // What the machine alone does to the timer: on a shared machine the page's thread is not
  // always given a core, and a gap that long means nothing about the page.
  QTest::qWait(1000);
  const double idle_gap =
      evaluate(page, "(() => { const g = Math.max(...window.__gaps); window.__gaps = []; return g; })()")
          .toDouble();

  // On the download screen the percentage ends at 90.0%, still shown as a number.
  const auto percent_after = [lines](int line) { return 90.0 * (line + 1) / lines; };
  const std::string last = "line " + std::to_string(lines - 1) + " of the burst";
  const double page_began = evaluate(page, "performance.now()").toDouble();
  const auto began = std::chrono::steady_clock::now();
  // The lines come from a worker thread, as a download's output does, while the window's thread
  // goes on running its event loop.
  double sent_after = 0;
  double sender_cpu_ms = 0;
  const auto threads_before = thread_times();
  std::unique_ptr<QThread> sender(QThread::create([&handle, lines, download_screen, &percent_after, &sent_after, &sender_cpu_ms, began] {
    for (int i = 0; i < lines; ++i) {
      host::emit_download_log(handle, 1, "line " + std::to_string(i) + " of the burst");
      if (download_screen && (i + 1) % progress_every == 0) {
        (void)host::emit_download(handle, host::payload::Progress{1, percent_after(i), 10, 1048576});
      }
    }
    sent_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
      sender_cpu_ms = static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
    }
  }));
  sender->setObjectName("burst-sender");
  sender->start();

  // Checked before the area is scrolled to its end for the next question: the line must have
  // been drawn by the page itself after the scroll.
  const QString shown_script =
      download_screen
          ? QStringLiteral("document.querySelector('.progress-percent')?.textContent === '%1%'")
                .arg(percent_after((lines / progress_every) * progress_every - 1), 0, 'f', 1)
          : QStringLiteral("(() => { const t = document.querySelector('.log-text'); if (!t) return false; "
                           "const done = t.textContent.endsWith(%1); t.scrollTop = t.scrollHeight; "
                           "return done; })()")
                .arg(js_string(last));
  const bool shown = poll_until(page, shown_script, 600000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto threads_after = thread_times();
  sender->wait();
  const double max_gap = evaluate(page, "Math.max(...window.__gaps)").toDouble();

  const PageMemory after = page_memory(page);

  if (download_screen) {
    const QVariantList drawn =
        evaluate(page, QStringLiteral("window.__drawn.map(([t]) => t - %1)").arg(page_began, 0, 'f', 3))
            .toList();
    std::printf("progress during a burst of %d log payloads: %s after %.2f s, percentage drawn %lld "
                "times (first at %.0f ms, last at %.0f ms), longest page stall %.0f ms\n",
                lines, shown ? "last value shown" : "last value NOT shown", seconds,
                static_cast<long long>(drawn.size()), drawn.isEmpty() ? -1.0 : drawn.first().toDouble(),
                drawn.isEmpty() ? -1.0 : drawn.last().toDouble(), max_gap);
  } else {
    // The clipboard is replaced by a recorder; the button is pressed as a user would.
    const QString copy_check =
        QStringLiteral(
            "new Promise((resolve) => { "
            "Object.defineProperty(navigator.clipboard, 'writeText', { configurable: true, value: (t) => "
            "{ resolve(t); return Promise.resolve(); } }); "
            "[...document.querySelectorAll('.log-actions button')].find((b) => b.textContent === "
            "'Скопировать лог').click(); }).then((copied) => { "
            "const want = Array.from({ length: %1 }, (_, i) => `[stdout] line ${i} of the burst`).join('\\n'); "
            "return copied === want ? 'exact' : `DIFFERENT (${copied.length} characters, want ${want.length})`; })")
            .arg(lines);
    // Scrolled to eleven places from top to end: the lines in view are the right ones, in order,
    // once the page has drawn them (within 5 s).
    const QString scroll_check = QStringLiteral(
        "(async () => { const t = document.querySelector('.log-text'); "
        "if (!t.querySelector('.log-line')) return 'not a list of lines'; "
        "const inView = () => { const box = t.getBoundingClientRect(); "
        "return [...t.querySelectorAll('.log-line')].filter((e) => { const r = e.getBoundingClientRect(); "
        "return r.bottom > box.top && r.top < box.bottom; }); }; "
        "const right = (seen) => { const first = Number(seen[0]?.dataset.line); "
        "return seen.length > 0 && seen.every((e, i) => Number(e.dataset.line) === first + i && "
        "e.textContent === `[stdout] line ${first + i} of the burst`); }; "
        "let slowest = 0; "
        "for (let k = 0; k <= 10; k++) { t.scrollTop = (t.scrollHeight - t.clientHeight) * k / 10; "
        "const began = performance.now(); "
        "while (!right(inView())) { if (performance.now() - began > 5000) return `wrong lines at ${k * 10}%`; "
        "await new Promise((r) => setTimeout(r, 10)); } "
        "slowest = Math.max(slowest, performance.now() - began); } "
        "return `right lines at 11 places (drawn within ${Math.round(slowest)} ms)`; })()");
    // Scrolling first: the copy check leaves much garbage behind for the collector.
    const QString scroll = evaluate_async(page, scroll_check);
    const QString copy = evaluate_async(page, copy_check);
    std::printf("log burst: %d payloads, last line shown after %.2f s (%s), longest page stall %.0f ms, "
                "copy %s, scrolling: %s\n",
                lines, seconds, shown ? "shown" : "NOT shown", max_gap, copy.toUtf8().constData(),
                scroll.toUtf8().constData());
  }
  std::printf("host: burst emitted in %.2f s (the sending thread ran %.0f ms); longest timer gap in "
              "the second before the burst %.0f ms\n",
              sent_after, sender_cpu_ms, idle_gap);
  std::printf("threads until shown, ms run/waited for a core: %s\n",
              busiest_threads(threads_before, threads_after, 7).c_str());
  std::printf("page memory: JS heap %.1f MiB (%.1f before the burst), renderer resident %.0f MiB "
              "(%.0f before), %d elements\n",
              after.heap_mib, before.heap_mib, after.renderer_mib, before.renderer_mib, after.nodes);
  return shown ? 0 : 1;
}
