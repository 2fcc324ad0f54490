#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/descriptor.hpp"
#include "download/errors.hpp"

namespace download {

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal
  int value = 0;          // exit code, or the signal number when signaled
  // The exit code, or -1 when the child was ended by a signal.
  int code() const noexcept { return signaled ? -1 : value; }
  // Ended by itself with exit code 0.
  bool succeeded() const noexcept { return !signaled && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class StdinMode { Inherit, Empty };
enum class OutputMode { Pipe, Inherit, Discard };

struct SpawnOptions {
  StdinMode stdin_mode = StdinMode::Inherit;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
  // Variables the child gets in place of ours (name, value); the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment_changes = {};
  // The child's whole process group is killed when this process ends in any way, SIGKILL included,
  // while the child has not been reaped: a guard, a forked copy of ours that closes everything it
  // inherited, waits in that group on a pipe whose other end only we hold. Without a guard (the
  // fork failed) the child runs as it would otherwise.
  bool group_ends_with_us = false;
};

// A started child process. Every child runs in a process group of its own, with default signal
// dispositions and an empty signal mask; no descriptor of ours leaks into it.
// Destroying a Child that was not waited for kills its group and reaps it. Its group's guard, if
// it has one, is ended and reaped as soon as the child has been reaped.
class Child {
 public:
  // Starts `program` (a path when it contains "/", otherwise looked up on PATH) with `args` after
  // the program name. The environment is inherited, with `options.environment_changes` applied.
  // A program that cannot be found gives an error with ENOENT.
  [[nodiscard]] static std::expected<Child, SystemError> spawn(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The read ends of the output pipes; each can be taken once (invalid afterwards or when the
  // stream was not piped).
  [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() noexcept { return std::move(stderr_); }

  // Sends SIGKILL to the child's whole process group (helpers it started die with it).
  [[nodiscard]] std::expected<void, SystemError> kill_group() noexcept;
  // Blocks until the child ends (EINTR retried) and reaps it.
  [[nodiscard]] std::expected<ExitStatus, SystemError> wait() noexcept;
  // Reaps the child if it has ended; nullopt while it still runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, SystemError> try_wait() noexcept;
  // Leaves the child running and reaps it from a detached thread when it ends, so it never stays
  // a zombie; `after_reaped` then runs on that thread. The Child is empty afterwards.
  void reap_in_background(std::function<void()> after_reaped = {}) noexcept;

 private:
  Child(pid_t pid, UniqueFd out, UniqueFd err) noexcept
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void kill_and_reap() noexcept;
  void end_guard() noexcept;
  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
  pid_t guard_ = -1;   // the group's guard, a child of ours until end_guard has reaped it
  UniqueFd lifeline_;  // the pipe end whose closing without end_guard makes the guard kill the group
};

// What a finished short-lived program printed.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;  // raw bytes as printed
  std::string stderr_text;
};

enum class CaptureFailure { SpawnFailed, TimedOut, WaitFailed };

struct CaptureError {
  CaptureFailure kind;
  SystemError cause;  // for SpawnFailed and WaitFailed
};

// Runs a short-lived program with empty standard input, reads both of its outputs together (a
// child that fills one pipe never deadlocks) and waits for it. Past `limit` the child's group is
// killed and reaped and the run counts as TimedOut.
[[nodiscard]] std::expected<CapturedRun, CaptureError> run_captured(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit);

// Whether a captured run started and ended by itself with exit code 0.
[[nodiscard]] inline bool succeeded(const std::expected<CapturedRun, CaptureError>& run) noexcept {
  return run && run->status.succeeded();
}

// Runs `body` on a detached thread with the default stack size; the error when no thread could be
// started (`body` is then dropped without running).
[[nodiscard]] std::expected<void, SystemError> start_detached_thread(std::function<void()> body);

// Time limit for the quick probes of the environment (scutil, defaults, deno, node).
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

}  // namespace download
