// Кадрон: one window that downloads one video at a time.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>

#include "app_main.hpp"
#include "page_scheme.hpp"

namespace {

int quit_pipe[2] = {-1, -1};

// SIGTERM and SIGINT (logout, Ctrl+C) quit through the event loop like the menu does, so a running
// download is cancelled first.
void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(quit_pipe[1], &byte, 1);
}

void fail_to_start(const QString& description) {
  const QString text = QStringLiteral("Не удалось запустить приложение: %1").arg(description);
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  kadr::shell::register_page_scheme();
  QApplication application(argc, argv);

  if (::pipe(quit_pipe) == 0) {
    ::fcntl(quit_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(quit_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(quit_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
      char byte = 0;
      [[maybe_unused]] const auto got = ::read(quit_pipe[0], &byte, 1);
      QApplication::quit();
    });
  }

  auto app = kadr::shell::build_application();
  if (!app) {
    fail_to_start(app.error());
    return 1;
  }
  (*app)->window->showMaximized();
  const int code = QApplication::exec();
  // The window is gone; the application object stays until the download has ended, so the worker
  // still has somewhere to report to and no downloader outlives the process.
  kadr::shell::cancel_and_wait_for_download((*app)->state);
  return code;
}
