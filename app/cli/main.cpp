// kadron-cli LINK: the application's download from a terminal. Progress and messages go to
// standard error; on success the saved file's path is the only line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli_format.hpp"
#include "download/job.hpp"
#include "download/report_lines.hpp"
#include "download/text.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

void print_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // The window trims the link before it starts a download; so does the terminal.
  const std::string_view link = argc == 2 ? download::trim_white_space(argv[1]) : "";
  if (link.empty()) {
    print_err(
        "Использование: kadron-cli ССЫЛКА\n"
        "Скачивает видео по ссылке в папку Downloads и печатает путь сохранённого файла.\n");
    return kExitUsage;
  }

  // SIGINT and SIGTERM are taken by a thread of their own and turned into a cancel; the
  // downloader gets default signal handling back when it starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const auto controller = download::DownloadController::create();
  std::thread([signals, controller] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) controller.cancel();
    }
  }).detach();

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  bool progress_shown = false;
  const auto end_progress_line = [&] {
    if (progress_shown) print_err("\n");
    progress_shown = false;
  };

  const auto result = download::download_blocking_with_controller(
      link, controller, [&](download::DownloadUpdate update) {
        if (const auto* p = std::get_if<download::update::Progress>(&update)) {
          if (terminal) {
            print_err("\r\033[K" + kadr::cli::terminal_progress(*p));
            progress_shown = true;
          } else {
            print_err(download::progress_log_line(*p) + "\n");
          }
          return;
        }
        end_progress_line();
        if (const auto* s = std::get_if<download::update::Status>(&update)) {
          print_err(fmt::format("{}\n", s->text));
        } else if (const auto* o = std::get_if<download::update::Output>(&update)) {
          print_err(download::output_log_line(o->line) + "\n");
        }
      });
  end_progress_line();

  if (result) {
    std::printf("%s\n", result->c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
  }
  print_err(kadr::cli::failure_text(result.error()) + "\n");
  return result.error().is<download::error::Cancelled>() ? kExitCancelled : kExitFailure;
}
