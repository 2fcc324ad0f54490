#include "kadr_test/processes.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kadr_test {

bool process_ended(pid_t pid) {
  // Where /proc is there its state letter tells zombies apart; elsewhere only "gone" is seen.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces and parentheses itself; the state follows the last.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return true;
    const char state = text[paren + 2];
    return state == 'Z' || state == 'X';
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ends_eventually(pid_t pid, std::chrono::milliseconds guard) {
  return eventually([pid] { return process_ended(pid); }, guard);
}

int wait_for_number(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  int number = 0;
  const bool written = eventually(
      [&] {
        // A read cut short by a signal (the job's children end meanwhile) makes the stream
        // throw: that is a look that found nothing yet, not the end of the wait.
        try {
          std::ifstream in(file);
          return in >> number && number > 0;
        } catch (const std::ios_base::failure&) {
          return false;
        }
      },
      limit);
  return written ? number : 0;
}

download::ExitStatus wait_guarded(download::Child& child, std::chrono::seconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      ADD_FAILURE() << "try_wait failed: " << status.error().text();
      return {};
    }
    if (*status) return **status;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "child did not end in time";
      (void)child.kill_group();
      return child.wait().value_or(download::ExitStatus{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kadr_test
