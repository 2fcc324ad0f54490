#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"

namespace host_test {

struct Emitted {
  std::string event;
  std::string json;
};

// An application handle that keeps every event it is given, and can be told to refuse some.
class RecordingApp : public host::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

  // Emissions whose JSON contains `needle` fail with `text` and are not recorded.
  void fail_when_containing(std::string needle, std::string text);
  // Called with each payload before it is recorded, on the emitting thread.
  void observe(std::function<void(std::string_view json)> observer);

  std::vector<Emitted> events() const;
  // Only the payload texts, in order.
  std::vector<std::string> payloads() const;
  // Waits until some payload contains `needle`; false after the (hang-guarding) limit.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> events_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::function<void(std::string_view)> observer_;
};

// Waits until the slot is empty; false after the (hang-guarding) limit.
bool wait_until_idle(const host::AppState& state,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace host_test
