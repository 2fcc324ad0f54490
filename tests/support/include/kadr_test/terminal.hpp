#pragma once

#include <string>
#include <vector>

namespace kadr_test {

// What a program wrote to its terminal, and how it ended.
struct TerminalRun {
  std::string output;  // standard output and standard error together, as the terminal got them
  int exit_code = -1;  // -1 when it ended by a signal
};

// Runs `program` with standard input, output and error on a new pseudo-terminal (its controlling
// terminal) and the current environment, and reads everything it writes there until it ends.
// Fails the test (and gives exit_code -1) when the terminal cannot be made.
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args);

}  // namespace kadr_test
