#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace host {

// What the host needs of the window shell: sending a named event to every listener of the
// application (every page of every window, and listeners inside the host).
//
// Implementations are called from any thread, the download worker included. Events must reach the
// listeners in the order of the calls. `emit` never throws; a failure is given back as the shell's
// own description of it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // `event` is a name such as "download://state"; `json` is one complete, compact JSON text, the
  // event's payload ("null" for none).
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view json) = 0;
};

// Shared, so that a download worker can keep the handle for as long as it runs.
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace host
