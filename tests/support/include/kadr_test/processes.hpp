#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "download/process.hpp"

namespace kadr_test {

// Only guards against hangs; nothing is expected to come near it.
inline constexpr std::chrono::seconds kHangGuard{60};

// Whether a process has ended: gone, or a zombie. A process reparented to an init that does not
// reap (as in some containers) stays a zombie for good, yet no longer runs.
bool process_ended(pid_t pid);

// Whether `pid` names any process at all, a zombie included: false once it has been reaped.
bool process_exists(pid_t pid);

// Waits until `condition` holds; false when the guard, which only keeps a broken test from
// hanging, runs out first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard = kHangGuard);

// Waits until the process has ended; false when it still runs after `guard`.
bool ends_eventually(pid_t pid, std::chrono::milliseconds guard = kHangGuard);

// The positive number (a process id, a port) a program writes into `file`, once it is there; 0
// when none is there after `limit`.
int wait_for_number(const std::filesystem::path& file,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits for a child with a guard: a child that does not end within `guard` is killed and the
// test fails.
download::ExitStatus wait_guarded(download::Child& child,
                                  std::chrono::seconds guard = kHangGuard);

}  // namespace kadr_test
