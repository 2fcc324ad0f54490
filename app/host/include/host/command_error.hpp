#pragma once

#include <string>

namespace host {

// Every way a page command can fail. The host tells failures apart by their kind; the page
// receives only the message.
enum class CommandFailure {
  EmptyUrl,             // nothing is left of the link once trimmed
  UrlInvalidCharacter,  // the link holds a character no program argument can carry (U+0000)
  StateUnavailable,     // the slot lock is unusable
  AlreadyRunning,       // the slot holds a download
  LogUnavailable,       // the log lock is unusable
  LogNotCreated,        // detail: the system's description
  EventNotSent,         // detail: the window shell's own text, passed on as it is
  WorkerNotStarted,     // detail: the system's description
  NoActiveDownload,     // nothing to cancel
  PathMissing,          // nothing is left of the path once trimmed
  FileNotFound,         // detail: the trimmed path
  FileManagerFailed,    // detail: the reveal utility's complete text, passed on as it is
};

class CommandError {
 public:
  explicit CommandError(CommandFailure kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  CommandFailure kind() const noexcept { return kind_; }
  // The one text the page receives for this failure (see host/texts.hpp).
  std::string message() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandFailure kind_;
  std::string detail_;
};

}  // namespace host
