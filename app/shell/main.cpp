// Кадрон: one window that downloads one video at a time.
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileOpenEvent>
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
#include "main_window.hpp"
#include "page/page_model.hpp"
#include "page/texts.hpp"
#include "quit.hpp"
#include "single_instance.hpp"
#include "text/link.hpp"

namespace {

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

// What the claim of the single instance leaves this start to do.
struct Claim {
  // Serving: the later starts' requests come to it. Null when this start goes on alone.
  std::unique_ptr<kadr::shell::SingleInstance> instance;
  // Set when this start ends here, with this status: it handed over, or was refused.
  std::optional<int> ends_with;
};

// One window per user: a start while one runs hands over to it and ends. Something in the way of
// the socket never stops a start; it goes on alone and says why.
Claim claim_single_instance(const std::optional<std::string>& link) {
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
    return {};
  }
  switch ((*claimed)->role()) {
    case SingleInstance::Role::Serving:
      return {std::move(*claimed), std::nullopt};
    case SingleInstance::Role::HandedOver:
      return {nullptr, 0};
    case SingleInstance::Role::Refused:
      say(QStringLiteral("Ссылка не принята: в уже открытом окне Кадрона идёт загрузка. "
                         "Дождитесь её окончания или отмените её."));
      return {nullptr, 1};
    case SingleInstance::Role::Unanswered:
      say(QStringLiteral("Приложение уже запущено, но не отвечает. Его окно появится, когда оно "
                         "освободится."));
      return {nullptr, 1};
  }
  return {};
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
  auto [single_instance, ends_with] = claim_single_instance(*link);
  if (ends_with) return *ends_with;
  kadr::shell::quit::install_signals(application);

  auto app = kadr::shell::build_application();
  if (!app) {
    fail_to_start(app.error());
    return 1;
  }
  kadr::shell::quit::stop_at_exit((*app)->state);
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
  // The window is gone; the application object stays, so that a download's worker still has
  // somewhere to report to while it ends.
  return kadr::shell::quit::stop_after_event_loop((*app)->state, code);
}
