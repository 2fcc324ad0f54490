#pragma once

#include <expected>
#include <functional>
#include <string>

namespace page {

// A command's answer: nothing on success, the host's Russian text on failure.
using CommandResult = std::expected<void, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// The host's three commands as the page calls them. Each reply is called exactly once, on the
// page model's thread, either before the call returns or at any time later; payloads of the same
// download may come before or after it. An implementation never throws.
class Host {
 public:
  virtual ~Host() = default;

  // `url` is already trimmed.
  virtual void start_download(std::string url, CommandReply reply) = 0;
  virtual void cancel_download(CommandReply reply) = 0;
  // Used for the saved file and for the download log file alike.
  virtual void reveal_downloaded_file(std::string path, CommandReply reply) = 0;
};

}  // namespace page
