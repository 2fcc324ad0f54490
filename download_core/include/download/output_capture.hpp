#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "download/errors.hpp"
#include "download/process.hpp"

namespace download {

enum class OutputStream { Stdout, Stderr };

// One line of a child's output (or one of the job's own diagnostic lines, as Stdout).
struct OutputLine {
  std::string text;  // valid UTF-8, without its line ending, not trimmed
  OutputStream stream = OutputStream::Stdout;
  friend bool operator==(const OutputLine&, const OutputLine&) = default;
};

// What a reader hands over: a line, or a read error.
using OutputItem = std::variant<OutputLine, SystemError>;

namespace detail {
struct ChannelState;
}

// Sending end of the output channel. Copies are further senders; the channel reports
// disconnection once every sender is gone and everything queued was received.
class OutputSender {
 public:
  OutputSender(const OutputSender& other);
  OutputSender& operator=(const OutputSender&) = delete;
  OutputSender(OutputSender&& other) noexcept;
  OutputSender& operator=(OutputSender&&) = delete;
  ~OutputSender();
  // Queues an item; false when the receiver is gone (the item is dropped). Never blocks on the
  // receiver.
  [[nodiscard]] bool send(OutputItem item);

 private:
  friend struct OutputChannel;
  explicit OutputSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

struct ReceiveTimeout {};
struct Disconnected {};
using ReceiveResult = std::variant<OutputItem, ReceiveTimeout, Disconnected>;

// Receiving end: the only receiver. Dropping it makes the senders' next send fail.
class OutputReceiver {
 public:
  OutputReceiver(OutputReceiver&&) noexcept = default;
  // Closes the channel it held before, as dropping it would.
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  ~OutputReceiver();
  [[nodiscard]] ReceiveResult receive_for(std::chrono::milliseconds timeout);
  // Something to call from any thread that makes the current (or else the next) receive return
  // at once, as a time-out when nothing is queued.
  [[nodiscard]] std::function<void()> interrupter() const;

 private:
  friend struct OutputChannel;
  explicit OutputReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// An unbounded multi-sender, single-receiver queue of output items.
struct OutputChannel {
  OutputSender sender;
  OutputReceiver receiver;
  static OutputChannel create();
};

// Starts a detached thread that reads `pipe` line by line (8 KiB buffered reads) and sends each
// line stamped with `stream`, until end of stream or until the receiver is gone. A line that is
// not UTF-8 is sent as an error and reading goes on; a failed read is sent as an error and ends
// the reader. The error when the thread could not be started (the pipe and the sender are then
// dropped).
[[nodiscard]] std::expected<void, SystemError> spawn_output_reader(UniqueFd pipe,
                                                                   OutputStream stream,
                                                                   OutputSender sender);

// "stdout" or "stderr", as the download log and the page name the streams.
[[nodiscard]] std::string_view stream_name(OutputStream stream) noexcept;

}  // namespace download
