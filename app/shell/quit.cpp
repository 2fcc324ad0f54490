#include "quit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "download/process.hpp"
#include "host/quit.hpp"

namespace kadr::shell::quit {
namespace {

// The self-pipe a signal handler writes one byte into: the event loop reads the first, the stop
// sequence's wait the later ones.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// The state whose download an exit() stops; empty outside the event loop.
std::optional<host::AppState> state_at_exit;

// The next quit signal cuts the wait for the download short.
void stop_waiting_on_signal(const host::AppState& state) {
  if (signal_pipe[0] < 0) return;
  const auto started = download::start_detached_thread([state] {
    char byte = 0;
    ssize_t got = 0;
    do {
      got = ::read(signal_pipe[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) state.stop_waiting();
  });
  // Without the thread the wait ends at its limit.
  (void)started;
}

// The one stop sequence. Returns when the download is over (or none ran); when its worker still
// runs, ends the process with `code` without unwinding.
void stop_download(const host::AppState& state, int code) {
  stop_waiting_on_signal(state);
  if (host::stop_download_for_quit(state, host::kQuitWaitLimit) == host::QuitStop::Killed) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

void stop_download_at_exit() {
  if (!state_at_exit) return;
  // exit() gives no way to learn its status here; the ends that come this way are failures.
  stop_download(*state_at_exit, EXIT_FAILURE);
}

}  // namespace

void install_signals(QApplication& application) {
  if (::pipe(signal_pipe) != 0) return;
  ::fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    ::sigaction(SIGHUP, &action, nullptr);
  }
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(signal_pipe[0], &byte, 1);
    // Further signals stay in the pipe for the stop sequence's wait.
    notifier->setEnabled(false);
    QApplication::quit();
  });
}

void stop_at_exit(const host::AppState& state) {
  static const bool registered = std::atexit(stop_download_at_exit) == 0;
  (void)registered;
  state_at_exit = state;
}

int stop_after_event_loop(const host::AppState& state, int code) {
  state_at_exit.reset();
  stop_download(state, code);
  return code;
}

}  // namespace kadr::shell::quit
