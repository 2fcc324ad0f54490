/*
 * Runs a program with a pseudo-terminal as its standard input, output and error, and collects its
 * output and exit code. The parent holds the master end, while the forked child opens the other
 * end by name and executes the program. The parent reads to the end before it reaps, because a
 * child could block on a full terminal nobody drains.
 */
#include "kadr_test/terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace kadr_test {

TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname(master) == nullptr) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return run;
  }
  const std::string secondary = ::ptsname(master);
  // Built before the fork, since allocating is not async-signal-safe. The pointers borrow from
  // program and args, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(master);
    return run;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const int terminal = ::open(secondary.c_str(), O_RDWR);
    if (terminal < 0) ::_exit(126);
#ifdef TIOCSCTTY
    ::ioctl(terminal, TIOCSCTTY, 0);
#endif
    for (int fd = 0; fd <= 2; ++fd) ::dup2(terminal, fd);
    // When open returned 0, 1 or 2, closing it would take away a standard stream.
    if (terminal > 2) ::close(terminal);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }

  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once every holder of the terminal's other end has gone
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kadr_test
