// kadron-cli LINK: the application's download from a terminal. Progress and messages go to
// standard error; on success the saved file's path is the only line on standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli_format.hpp"
#include "download/job.hpp"
#include "download/process.hpp"
#include "download/report_lines.hpp"
#include "download/text.hpp"
#include "text/link.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// Whoever reads our standard error went away (the terminal closed, `| head` ended): there is no one
// left to tell how the download goes, so it is cancelled rather than left running.
void print_err(const std::string& text,
               const download::DownloadController* cancel_on_loss = nullptr) {
  const bool written = std::fputs(text.c_str(), stderr) >= 0 && std::fflush(stderr) == 0;
  if (!written && errno == EPIPE && cancel_on_loss != nullptr) cancel_on_loss->cancel();
}

// A standard stream we were started without would be taken by the next descriptor we open, and the
// downloader, which inherits standard input, would get that instead: /dev/null holds the place.
void hold_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

// The link of the command line, taken as `kadron LINK` takes it: the first line that is not blank,
// cleaned and trimmed, an http or https link no longer than the window takes. Absent, after
// saying why, when there is none to take.
std::optional<std::string> given_link(int argc, char** argv) {
  auto link = argc == 2 ? text::link_from_outside(argv[1], text::LinkOrigin::Given) : std::nullopt;
  if (!link) {
    print_err(
        "Использование: kadron-cli ССЫЛКА\n"
        "Скачивает видео по ссылке (http или https) в папку Downloads и печатает путь "
        "сохранённого файла.\n");
    return std::nullopt;
  }
  if (text::link_too_long(*link)) {
    print_err(fmt::format("kadron-cli: {}\n", text::kLinkTooLongError));
    return std::nullopt;
  }
  return link;
}

// SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGQUIT are taken by a thread of their own
// and turned into a cancel; the downloader gets default signal handling back when it starts.
std::expected<void, download::SystemError> cancel_on_stop_signals(
    const download::DownloadController& controller) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return download::start_detached_thread([signals, controller] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) controller.cancel();
    }
  });
}

// How the download goes, on standard error: on a terminal one progress line rewritten in place and
// outside text escaped; through a pipe a line per report, the bytes as they came.
class Reporter {
 public:
  explicit Reporter(const download::DownloadController& controller)
      : controller_(controller), terminal_(::isatty(STDERR_FILENO) == 1) {}

  void operator()(const download::DownloadUpdate& update) {
    if (const auto* p = std::get_if<download::update::Progress>(&update)) {
      if (terminal_) {
        print_err("\r\033[K" + kadr::cli::terminal_progress(*p), &controller_);
        progress_shown_ = true;
      } else {
        print_err(download::progress_log_line(*p) + "\n", &controller_);
      }
      return;
    }
    end_progress_line();
    if (const auto* s = std::get_if<download::update::Status>(&update)) {
      print_err(fmt::format("{}\n", s->text), &controller_);
    } else if (const auto* o = std::get_if<download::update::Output>(&update)) {
      print_err(shown(download::output_log_line(o->line)) + "\n", &controller_);
    }
  }

  // The progress line, when one is shown, ends before anything else is written.
  void end_progress_line() {
    if (progress_shown_) print_err("\n", &controller_);
    progress_shown_ = false;
  }

  // Text from outside as standard error shows it.
  [[nodiscard]] std::string shown(std::string text) const {
    return terminal_ ? kadr::cli::terminal_safe(text) : text;
  }

 private:
  const download::DownloadController& controller_;
  bool terminal_;
  bool progress_shown_ = false;
};

// The saved file's path alone on standard output (escaped on a terminal), or the failure on
// standard error; gives the exit status.
int report_result(const std::expected<std::filesystem::path, download::DownloadError>& result,
                  const Reporter& reporter) {
  if (result) {
    const std::string path = ::isatty(STDOUT_FILENO) == 1
                                 ? text::escape_controls(result->native())
                                 : result->native();
    std::printf("%s\n", path.c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
  }
  print_err(reporter.shown(kadr::cli::failure_text(result.error())) + "\n");
  return result.error().is<download::error::Cancelled>() ? kExitCancelled : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_streams();
  // A closed pipe shows as a failed write, which cancels the download (see print_err).
  std::signal(SIGPIPE, SIG_IGN);

  const auto link = given_link(argc, argv);
  if (!link) return kExitUsage;
  const auto controller = download::DownloadController::create();
  if (const auto listening = cancel_on_stop_signals(controller); !listening) {
    // Without it Ctrl+C could not stop the download.
    print_err(fmt::format("kadron-cli: {}\n", listening.error().text()));
    return kExitFailure;
  }
  Reporter reporter(controller);
  const auto result = download::download_blocking_with_controller(
      *link, controller, [&reporter](download::DownloadUpdate update) { reporter(update); });
  reporter.end_progress_line();
  return report_result(result, reporter);
}
