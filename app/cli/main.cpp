// kadron-cli LINK: the application's download from a terminal. Progress and messages go to
// standard error; on success the saved file's path is the only line on standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  hold_standard_streams();
  // A closed pipe shows as a failed write, which cancels the download (see print_err).
  std::signal(SIGPIPE, SIG_IGN);

  // The link is taken as `kadron LINK` takes it: the first line that is not blank, cleaned and
  // trimmed, an http or https link no longer than the window takes.
  const auto link = argc == 2 ? text::link_from_outside(argv[1], text::LinkOrigin::Given)
                              : std::nullopt;
  if (!link) {
    print_err(
        "Использование: kadron-cli ССЫЛКА\n"
        "Скачивает видео по ссылке (http или https) в папку Downloads и печатает путь "
        "сохранённого файла.\n");
    return kExitUsage;
  }
  if (text::link_too_long(*link)) {
    print_err(fmt::format("kadron-cli: {}\n", text::kLinkTooLongError));
    return kExitUsage;
  }

  // SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGQUIT are taken by a thread of their own
  // and turned into a cancel; the downloader gets default signal handling back when it starts.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const auto controller = download::DownloadController::create();
  const auto listening = download::start_detached_thread([signals, controller] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) controller.cancel();
    }
  });
  if (!listening) {
    // Without it Ctrl+C could not stop the download.
    print_err(fmt::format("kadron-cli: {}\n", listening.error().text()));
    return kExitFailure;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Outside text is shown escaped on a terminal; a pipe gets the bytes as they came.
  const auto for_stderr = [terminal](std::string text) {
    return terminal ? kadr::cli::terminal_safe(text) : text;
  };
  bool progress_shown = false;
  const auto end_progress_line = [&] {
    if (progress_shown) print_err("\n", &controller);
    progress_shown = false;
  };

  const auto result = download::download_blocking_with_controller(
      *link, controller, [&](download::DownloadUpdate update) {
        if (const auto* p = std::get_if<download::update::Progress>(&update)) {
          if (terminal) {
            print_err("\r\033[K" + kadr::cli::terminal_progress(*p), &controller);
            progress_shown = true;
          } else {
            print_err(download::progress_log_line(*p) + "\n", &controller);
          }
          return;
        }
        end_progress_line();
        if (const auto* s = std::get_if<download::update::Status>(&update)) {
          print_err(fmt::format("{}\n", s->text), &controller);
        } else if (const auto* o = std::get_if<download::update::Output>(&update)) {
          print_err(for_stderr(download::output_log_line(o->line)) + "\n", &controller);
        }
      });
  end_progress_line();

  if (result) {
    const std::string path = ::isatty(STDOUT_FILENO) == 1
                                 ? text::escape_controls(result->native())
                                 : result->native();
    std::printf("%s\n", path.c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
  }
  print_err(for_stderr(kadr::cli::failure_text(result.error())) + "\n");
  return result.error().is<download::error::Cancelled>() ? kExitCancelled : kExitFailure;
}
