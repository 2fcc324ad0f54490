/*
 * Keeps emitted events in memory for tests and lets other threads block until a payload arrives.
 * One mutex guards the events, refusal rules and observer, and emit wakes waiters after storing.
 * The idle wait polls the application state instead.
 */
#include "recording_app.hpp"

#include <thread>

namespace host_test {

std::expected<void, std::string> RecordingApp::emit(std::string_view event, std::string_view json) {
  // Copied out so that it runs without the mutex: an observer may then call events() without
  // deadlocking.
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(json);
  std::lock_guard lock(mutex_);
  // Checked after the observer, so a rule it adds already applies to this payload; the earliest
  // matching rule gives the text.
  for (const auto& [needle, text] : failures_) {
    if (json.find(needle) != std::string_view::npos) return std::unexpected(text);
  }
  events_.push_back({std::string(event), std::string(json)});
  changed_.notify_all();
  return {};
}

void RecordingApp::fail_when_containing(std::string needle, std::string text) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(needle), std::move(text));
}

void RecordingApp::observe(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<Emitted> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingApp::payloads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& e : events_) result.push_back(e.json);
  return result;
}

bool RecordingApp::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Scans from the first event, so a payload recorded before the call counts too.
    for (const auto& e : events_) {
      if (e.json.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

bool wait_until_idle(const host::AppState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the deadline, so an idle state succeeds even with a zero limit.
  while (state.active_download_id()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace host_test
