// Кадрон: one window that downloads one video at a time.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileOpenEvent>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_main.hpp"
#include "download/process.hpp"
#include "host/quit.hpp"
#include "main_window.hpp"
#include "text/link.hpp"
#include "page/page_model.hpp"
#include "page/texts.hpp"
#include "single_instance.hpp"

namespace {

int quit_pipe[2] = {-1, -1};

// SIGTERM, SIGINT and SIGHUP (logout, Ctrl+C, the terminal or session that started us going away)
// quit through the event loop like the menu does, so a running download is cancelled first. The
// first one is the event loop's; any later one is for the wait after it.
void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

void install_quit_signals(QApplication& application) {
  if (::pipe(quit_pipe) != 0) return;
  ::fcntl(quit_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(quit_pipe[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(quit_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // Started to outlive its terminal (nohup): a hang-up stays ignored.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    ::sigaction(SIGHUP, &action, nullptr);
  }
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(quit_pipe[0], &byte, 1);
    // Further signals stay in the pipe for the wait after the event loop.
    notifier->setEnabled(false);
    QApplication::quit();
  });
}

// The next quit signal cuts the wait for the download short.
void stop_waiting_on_quit_signal(const host::AppState& state) {
  if (quit_pipe[0] < 0) return;
  const auto started = download::start_detached_thread([state] {
    char byte = 0;
    ssize_t got = 0;
    do {
      got = ::read(quit_pipe[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) state.stop_waiting();
  });
  // Without the thread the wait ends at its limit.
  (void)started;
}

// The application's state while the window runs, for an end that comes through exit() instead of
// the event loop's return: Qt calls exit(1) from inside the event loop when the connection to the
// display breaks (the X server ending, xkill).
std::optional<host::AppState> state_at_exit;

// Stops a running download at exit() as the quit after the event loop does: cancelled and waited
// for, so that its log gets its result line, and its downloader's group killed past the limit.
void stop_download_at_exit() {
  if (!state_at_exit) return;
  stop_waiting_on_quit_signal(*state_at_exit);
  if (host::stop_download_for_quit(*state_at_exit, host::kQuitWaitLimit) ==
      host::QuitStop::Killed) {
    // The worker still runs and uses what exit() is about to destroy. exit() gives no way to
    // learn its status here; the ends that come this way are failures.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
}

// With KADR_REPORT_FIRST_FRAME set, the first time the window has painted is written to standard
// error as "first-frame <milliseconds since the start of main>", for the start benchmark.
class FirstFrameReporter : public QObject {
 public:
  explicit FirstFrameReporter(const QElapsedTimer& clock) : clock_(clock) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !reported_) {
      reported_ = true;
      std::fprintf(stderr, "first-frame %.1f\n", static_cast<double>(clock_.nsecsElapsed()) / 1e6);
      std::fflush(stderr);
      watched->removeEventFilter(this);
    }
    return false;
  }

 private:
  const QElapsedTimer& clock_;
  bool reported_ = false;
};

// Another start of ours has handed over to this window: it comes forward.
// With KADR_REPORT_ACTIVATION set, each such start is written to standard error as "activated".
void come_forward(QWidget& window) {
  kadr::shell::bring_forward(window);
  if (std::getenv("KADR_REPORT_ACTIVATION") != nullptr) {
    std::fprintf(stderr, "activated\n");
    std::fflush(stderr);
  }
}

// As many descriptors as the system lets the process have. The soft limit (often 1,024) is what a
// process opening connections to the single-instance socket by the thousand would use up first.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t current = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
#ifdef OPEN_MAX
  // macOS refuses more than OPEN_MAX whatever the hard limit says.
  limit.rlim_cur = std::max<rlim_t>(current, std::min<rlim_t>(limit.rlim_max, OPEN_MAX));
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
#else
  (void)current;
#endif
}

void say(const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

// The link given on the command line, if any: what is left of it once QApplication has taken its
// own options out. Anything else is refused with the usage text.
std::expected<std::optional<std::string>, QString> given_link(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  if (argc == 2) {
    if (auto link = text::link_from_outside(argv[1], text::LinkOrigin::Given)) {
      if (text::link_too_long(*link)) {
        return std::unexpected(QString::fromUtf8(page::texts::kLinkTooLongError.data(),
                                                 static_cast<qsizetype>(page::texts::kLinkTooLongError.size())));
      }
      return link;
    }
  }
  return std::unexpected(QStringLiteral(
      "Использование: kadron [ССЫЛКА]\n"
      "Открывает окно Кадрона. С ссылкой (http или https) сразу начинает её загрузку, а если "
      "окно уже открыто, передаёт ссылку ему."));
}

// A link from outside reaches the window as a drop does, and starts unless a download runs.
bool take_given_link(kadr::shell::MainWindow& window, const std::string& link) {
  come_forward(window);
  return window.model().on_link_from_outside(link) == page::PageModel::OutsideLink::Started;
}

// macOS hands a link file opened with the application (dropped on its Dock icon, "Open With") to
// the running application as a file-open event with its file:// URL, and a web link as one with
// the link.
class OpenedLinks : public QObject {
 public:
  explicit OpenedLinks(kadr::shell::MainWindow& window) : window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
    // A link file (".webloc", ".url") arrives as a file:// URL: the link it holds.
    const QString text = kadr::shell::link_text_of(static_cast<QFileOpenEvent*>(event)->url());
    if (const auto link = text::link_from_outside(text.toStdString(), text::LinkOrigin::Given)) {
      if (!take_given_link(window_, *link)) come_forward(window_);
    }
    return true;
  }

 private:
  kadr::shell::MainWindow& window_;
};

// One window per user: a start while one runs hands over to it and ends. Something in the way of
// the socket never stops a start; it goes on alone and says why.
std::unique_ptr<kadr::shell::SingleInstance> claim_single_instance(
    const std::optional<std::string>& link, std::optional<int>& ends_with) {
  using kadr::shell::SingleInstance;
  const auto path = SingleInstance::default_socket_path();
  auto claimed = path ? SingleInstance::claim(*path, {}, link)
                      : std::expected<std::unique_ptr<SingleInstance>, QString>(
                            std::unexpect, path.error());
  if (!claimed) {
    const QString text =
        QStringLiteral("Не удалось проверить, запущено ли приложение уже: %1. Окно откроется "
                       "независимо от других.")
            .arg(claimed.error());
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    return nullptr;
  }
  switch ((*claimed)->role()) {
    case SingleInstance::Role::Serving:
      break;
    case SingleInstance::Role::HandedOver:
      ends_with = 0;
      break;
    case SingleInstance::Role::Refused:
      say(QStringLiteral("Ссылка не принята: в уже открытом окне Кадрона идёт загрузка. "
                         "Дождитесь её окончания или отмените её."));
      ends_with = 1;
      break;
    case SingleInstance::Role::Unanswered:
      say(QStringLiteral("Приложение уже запущено, но не отвечает. Его окно появится, когда оно "
                         "освободится."));
      ends_with = 1;
      break;
  }
  return std::move(*claimed);
}

void fail_to_start(const QString& description) {
  const QString text = QStringLiteral("Не удалось запустить приложение: %1").arg(description);
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  QApplication application(argc, argv);
  const auto link = given_link(argc, argv);
  if (!link) {
    say(link.error());
    return 2;
  }
  raise_descriptor_limit();
  // Before the window and the download log, which belong to the instance already running.
  std::optional<int> ends_with;
  auto single_instance = claim_single_instance(*link, ends_with);
  if (ends_with) return *ends_with;
  install_quit_signals(application);

  auto app = kadr::shell::build_application();
  if (!app) {
    fail_to_start(app.error());
    return 1;
  }
  state_at_exit = (*app)->state;
  std::atexit(stop_download_at_exit);
  kadr::shell::MainWindow& window = *(*app)->window;
  if (single_instance) {
    single_instance->set_request_handler([&window](const std::optional<std::string>& given) {
      if (!given) {
        come_forward(window);
        return true;
      }
      return take_given_link(window, *given);
    });
  }
  OpenedLinks opened_links(window);
  application.installEventFilter(&opened_links);
  if (*link) (void)window.model().on_link_from_outside(**link);
  FirstFrameReporter first_frame(clock);
  if (std::getenv("KADR_REPORT_FIRST_FRAME") != nullptr) {
    (*app)->window->screens()->currentWidget()->installEventFilter(&first_frame);
  }
  (*app)->window->showMaximized();
  const int code = QApplication::exec();
  // A start from now on opens its own window instead of waiting on this one.
  single_instance.reset();

  // The window is gone. A running download is cancelled and waited for, within a limit, so no
  // downloader outlives the process; the application object stays so that its worker still has
  // somewhere to report to.
  state_at_exit.reset();
  stop_waiting_on_quit_signal((*app)->state);
  if (host::stop_download_for_quit((*app)->state, host::kQuitWaitLimit) ==
      host::QuitStop::Killed) {
    // The worker still runs and uses what this function owns: end here, without unwinding.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
