#include "download/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <system_error>
#include <thread>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace download {
namespace {

// Moves a descriptor above the standard three, so that the child's dup2 onto 0, 1 or 2 never
// hits the descriptor itself (dup2 onto itself would keep close-on-exec set).
std::expected<UniqueFd, SystemError> above_standard_fds(UniqueFd fd) noexcept {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(SystemError::from_errno(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close-on-exec from the start, so a child started by another thread at the same time
// never inherits them.
std::expected<Pipe, SystemError> make_pipe() noexcept {
  int fds[2];
  if (const int error = platform::make_cloexec_pipe(fds); error != 0) {
    return std::unexpected(SystemError::from_errno(error));
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read_end = above_standard_fds(std::move(pipe.read_end));
  if (!read_end) return std::unexpected(read_end.error());
  auto write_end = above_standard_fds(std::move(pipe.write_end));
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

class FileActions {
 public:
  FileActions() noexcept {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    init_failed_ = error_ != 0;
  }
  ~FileActions() {
    if (!init_failed_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup_onto(int fd, int target) noexcept {
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }
  void open_null_onto(int target, int flags) noexcept {
    if (error_ == 0) {
      error_ = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
    }
  }
  void inherit(int fd) noexcept {
    if (error_ == 0) error_ = platform::keep_in_child(&actions_, fd);
  }
  void close_from(int lowest) noexcept {
    if (error_ == 0) error_ = platform::close_in_child_from(&actions_, lowest);
  }
  int error() const noexcept { return error_; }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
  bool init_failed_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() noexcept {
    error_ = ::posix_spawnattr_init(&attr_);
    init_failed_ = error_ != 0;
  }
  ~SpawnAttributes() {
    if (!init_failed_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Default dispositions for every catchable signal, an empty mask, and a process group of the
  // child's own so that the whole group can be killed at once.
  void set_up() noexcept {
    if (error_ != 0) return;
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t empty;
    sigemptyset(&empty);
    const int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP |
                      platform::extra_spawn_flags();
    error_ = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (error_ == 0) error_ = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags));
  }
  int error() const noexcept { return error_; }
  const posix_spawnattr_t* get() const noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int error_ = 0;
  bool init_failed_ = false;
};

ExitStatus decode_status(int status) noexcept {
  if (WIFSIGNALED(status)) return ExitStatus{.signaled = true, .value = WTERMSIG(status)};
  return ExitStatus{.signaled = false, .value = WEXITSTATUS(status)};
}

// waitpid with EINTR retried. Returns the pid (or 0 with WNOHANG while the child runs).
pid_t wait_pid(pid_t pid, int* status, int flags) noexcept {
  for (;;) {
    const pid_t result = ::waitpid(pid, status, flags);
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Kills the group led by `pid`; falls back to the child alone should it have left its group.
int kill_process_group(pid_t pid) noexcept {
  if (::kill(-pid, SIGKILL) == 0) return 0;
  if (errno != ESRCH) return errno;
  if (::kill(pid, SIGKILL) == 0) return 0;
  return errno;
}

// One past the highest descriptor this process can have. Linux never allows more than 2^20 (its
// default nr_open); the cap also stands for "no limit".
int descriptor_limit() noexcept {
  constexpr rlim_t kCap = rlim_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kCap) {
    return static_cast<int>(kCap);
  }
  return static_cast<int>(limit.rlim_cur);
}

// The guard's whole life, in the forked copy of this process. Only async-signal-safe calls: the
// other threads of the process are not in the copy, and any lock they held stays taken.
[[noreturn]] void run_group_guard(int lifeline, pid_t group, int fd_limit) noexcept {
  if (::setpgid(0, group) != 0) ::_exit(0);  // the group is gone already
  // Nothing of ours stays open here but the lifeline: a copy of a pipe's writing end would keep
  // its reader from ever seeing the end, and a copy of the lifeline's own would keep the guard
  // from seeing it.
  if (::dup2(lifeline, STDIN_FILENO) < 0) ::_exit(0);
  platform::close_own_descriptors_from(STDIN_FILENO + 1, fd_limit);
  // Default dispositions and no blocked signal, as every child of ours has.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(STDIN_FILENO, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // Nobody writes to the lifeline: its end means that every process holding the writing end,
  // which is only ours, has ended. The guard goes with its group.
  if (got == 0) ::kill(0, SIGKILL);
  ::_exit(0);
}

struct GroupGuard {
  pid_t pid = -1;
  UniqueFd lifeline;
};

// Starts the guard of `group` (see SpawnOptions::group_ends_with_us); none when that fails.
GroupGuard start_group_guard(pid_t group) noexcept {
  auto pipe = make_pipe();
  if (!pipe) return {};
  const int fd_limit = descriptor_limit();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) run_group_guard(pipe->read_end.get(), group, fd_limit);
  // The guard joins the group itself too; whichever call comes first places it.
  (void)::setpgid(pid, group);
  return GroupGuard{pid, std::move(pipe->write_end)};
}

int poll_timeout_ms(std::chrono::steady_clock::duration remaining) noexcept {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT_MAX));
}

}  // namespace

std::expected<Child, SystemError> Child::spawn(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const SpawnOptions& options) {
  // A C string ends at the first NUL: the child would get a shorter text than we were given.
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(program) || std::ranges::any_of(args, has_nul)) {
    return std::unexpected(SystemError::from_errno(EINVAL));
  }

  FileActions actions;
  if (actions.error() != 0) return std::unexpected(SystemError::from_errno(actions.error()));

  switch (options.stdin_mode) {
    case StdinMode::Inherit:
      actions.inherit(STDIN_FILENO);
      break;
    case StdinMode::Empty:
      actions.open_null_onto(STDIN_FILENO, O_RDONLY);
      break;
  }

  // The parent keeps the read ends; its copies of the write ends close when this function
  // returns, so end of stream arrives once the child (and whatever inherited them) is gone.
  UniqueFd read_ends[2];
  UniqueFd write_ends[2];
  const OutputMode modes[2] = {options.stdout_mode, options.stderr_mode};
  const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
  for (int i = 0; i < 2; ++i) {
    switch (modes[i]) {
      case OutputMode::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        actions.dup_onto(pipe->write_end.get(), targets[i]);
        read_ends[i] = std::move(pipe->read_end);
        write_ends[i] = std::move(pipe->write_end);
        break;
      }
      case OutputMode::Inherit:
        actions.inherit(targets[i]);
        break;
      case OutputMode::Discard:
        actions.open_null_onto(targets[i], O_WRONLY);
        break;
    }
  }
  // Descriptors of ours opened without close-on-exec (by a library, say) stay with us.
  actions.close_from(STDERR_FILENO + 1);
  if (actions.error() != 0) return std::unexpected(SystemError::from_errno(actions.error()));

  SpawnAttributes attributes;
  attributes.set_up();
  if (attributes.error() != 0) {
    return std::unexpected(SystemError::from_errno(attributes.error()));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The environment as it is, or a copy with the changed variables in place of ours.
  char** environment = platform::environment();
  std::vector<std::string> changed_entries;
  std::vector<char*> changed_environment;
  if (!options.environment_changes.empty()) {
    const auto changes = [&](std::string_view entry) {
      return std::ranges::any_of(options.environment_changes, [&](const auto& change) {
        return entry.starts_with(change.first) && entry.size() > change.first.size() &&
               entry[change.first.size()] == '=';
      });
    };
    for (const auto& [name, value] : options.environment_changes) {
      if (has_nul(name) || has_nul(value)) return std::unexpected(SystemError::from_errno(EINVAL));
      changed_entries.push_back(name + "=" + value);
    }
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
      if (!changes(*entry)) changed_environment.push_back(*entry);
    }
    for (std::string& entry : changed_entries) changed_environment.push_back(entry.data());
    changed_environment.push_back(nullptr);
    environment = changed_environment.data();
  }

  pid_t pid = -1;
  const bool is_path = program.find('/') != std::string::npos;
  const int error =
      is_path ? ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                              environment)
              : ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                               argv.data(), environment);
  if (error != 0) return std::unexpected(SystemError::from_errno(error));
  Child child(pid, std::move(read_ends[0]), std::move(read_ends[1]));
  if (options.group_ends_with_us) {
    GroupGuard guard = start_group_guard(pid);
    child.guard_ = guard.pid;
    child.lifeline_ = std::move(guard.lifeline);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      guard_(std::exchange(other.guard_, -1)),
      lifeline_(std::move(other.lifeline_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    guard_ = std::exchange(other.guard_, -1);
    lifeline_ = std::move(other.lifeline_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() noexcept {
  if (pid_ > 0) {
    kill_process_group(pid_);
    int status = 0;
    wait_pid(pid_, &status, 0);
    pid_ = -1;
  }
  end_guard();
}

// Once the child is reaped its group needs no guard: the guard is killed before the lifeline
// closes, so it never kills what the child left running in the group (as without a guard).
void Child::end_guard() noexcept {
  if (guard_ > 0) {
    int status = 0;
    // Still running, so its id cannot have been reused: only then is it signalled.
    if (wait_pid(guard_, &status, WNOHANG) == 0) {
      ::kill(guard_, SIGKILL);
      wait_pid(guard_, &status, 0);
    }
    guard_ = -1;
  }
  lifeline_.reset();
}

std::expected<void, SystemError> Child::kill_group() noexcept {
  if (pid_ <= 0) return std::unexpected(SystemError::from_errno(ESRCH));
  if (const int error = kill_process_group(pid_); error != 0) {
    return std::unexpected(SystemError::from_errno(error));
  }
  return {};
}

std::expected<ExitStatus, SystemError> Child::wait() noexcept {
  if (pid_ <= 0) return std::unexpected(SystemError::from_errno(ECHILD));
  int status = 0;
  if (wait_pid(pid_, &status, 0) < 0) {
    const int error = errno;
    // The child cannot be waited for any more (such as with SIGCHLD ignored): forget it rather
    // than signal a process id that may be reused later.
    pid_ = -1;
    end_guard();
    return std::unexpected(SystemError::from_errno(error));
  }
  pid_ = -1;
  end_guard();
  return decode_status(status);
}

std::expected<std::optional<ExitStatus>, SystemError> Child::try_wait() noexcept {
  if (pid_ <= 0) return std::unexpected(SystemError::from_errno(ECHILD));
  int status = 0;
  const pid_t result = wait_pid(pid_, &status, WNOHANG);
  if (result == 0) return std::optional<ExitStatus>{};
  if (result < 0) {
    const int error = errno;
    pid_ = -1;
    end_guard();
    return std::unexpected(SystemError::from_errno(error));
  }
  pid_ = -1;
  end_guard();
  return std::optional<ExitStatus>{decode_status(status)};
}

void Child::reap_in_background(std::function<void()> after_reaped) noexcept {
  stdout_.reset();
  stderr_.reset();
  if (pid_ <= 0) {
    end_guard();
    if (after_reaped) after_reaped();
    return;
  }
  // The guard goes along: it keeps watching the group until the child has been reaped.
  auto child = std::make_shared<Child>(std::move(*this));
  const auto reap = [child](int flags) {
    int status = 0;
    const pid_t pid = child->pid_;
    const pid_t result = wait_pid(pid, &status, flags);
    if (result == 0) return false;  // still running
    // Reaped, or it cannot be waited for any more: either way its id is not ours to signal.
    child->pid_ = -1;
    child->end_guard();
    return result == pid;
  };
  auto shared_after = std::make_shared<std::function<void()>>(std::move(after_reaped));
  if (!start_detached_thread([reap, shared_after] {
        reap(0);
        if (*shared_after) (*shared_after)();
      })) {
    // No thread to wait with: reap it now if it has already ended; otherwise it stays a zombie
    // until this process ends, which beats blocking the caller on a child that may run on.
    if (reap(WNOHANG)) {
      if (*shared_after) (*shared_after)();
    } else if (child->pid_ > 0) {
      // Left running, guarded to the end of this process: nothing may kill it or its guard when
      // the shared copy goes.
      child->pid_ = -1;
      child->guard_ = -1;
      (void)child->lifeline_.release();
    }
  }
}

std::expected<void, SystemError> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& failure) {
    return std::unexpected(SystemError::from_errno(failure.code().value()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SystemError::from_errno(ENOMEM));
  }
}

std::expected<CapturedRun, CaptureError> run_captured(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  auto child = Child::spawn(
      program, args,
      SpawnOptions{.stdin_mode = StdinMode::Empty, .stdout_mode = OutputMode::Pipe,
                   .stderr_mode = OutputMode::Pipe});
  if (!child) return std::unexpected(CaptureError{CaptureFailure::SpawnFailed, child.error()});

  const auto timed_out = [&child]() -> std::unexpected<CaptureError> {
    (void)child->kill_group();
    (void)child->wait();
    return std::unexpected(
        CaptureError{CaptureFailure::TimedOut, SystemError::from_errno(ETIMEDOUT)});
  };

  CapturedRun run;
  UniqueFd pipes[2] = {child->take_stdout(), child->take_stderr()};
  std::string* texts[2] = {&run.stdout_text, &run.stderr_text};
  std::array<char, 64 * 1024> buffer;

  // Both pipes are read as data arrives on either, so a child blocked on a full pipe never
  // waits for us to finish the other one.
  while (pipes[0].valid() || pipes[1].valid()) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return timed_out();

    pollfd fds[2];
    int stream_of[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].valid()) continue;
      fds[count] = pollfd{.fd = pipes[i].get(), .events = POLLIN, .revents = 0};
      stream_of[count] = i;
      ++count;
    }
    const int ready = ::poll(fds, count, poll_timeout_ms(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      (void)child->kill_group();
      (void)child->wait();
      return std::unexpected(
          CaptureError{CaptureFailure::WaitFailed, SystemError::from_errno(error)});
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = stream_of[k];
      const ssize_t got = ::read(pipes[i].get(), buffer.data(), buffer.size());
      if (got > 0) {
        texts[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of stream, or a stream that cannot be read any more: stop watching it.
        pipes[i].reset();
      }
    }
  }

  // Both streams are closed, but the child may still be running: wait for it within the limit.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      return std::unexpected(CaptureError{CaptureFailure::WaitFailed, status.error()});
    }
    if (*status) {
      run.status = **status;
      return run;
    }
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return timed_out();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, remaining));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace download
