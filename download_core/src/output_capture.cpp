#include "download/output_capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "download/text.hpp"

namespace download {
namespace detail {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<OutputItem> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool interrupted = false;  // a receive is to return early, once
};

}  // namespace detail

namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

// Releases a channel from the receiving side: later sends fail, and what is queued is freed now
// rather than when the last reader ends.
void close_receiving_end(std::shared_ptr<detail::ChannelState>& state) noexcept {
  if (!state) return;
  std::deque<OutputItem> dropped;
  {
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped.swap(state->items);
  }
  state.reset();
}

// One read(2) with EINTR retried; a descriptor in non-blocking mode is waited on rather than
// spun on.
ssize_t read_some(int fd, char* buffer, std::size_t size) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

// Turns one line as read (with its line feed, if it had one) into a channel item. Takes the
// line's storage, so long lines are not copied.
OutputItem make_item(std::string& line, OutputStream stream) {
  if (!text::is_valid_utf8(line)) return SystemError::invalid_utf8();
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return OutputLine{.text = std::move(line), .stream = stream};
}

void read_lines(UniqueFd pipe, OutputStream stream, OutputSender sender) {
  std::array<char, kReadBufferSize> buffer;
  std::string line;
  for (;;) {
    const ssize_t got = read_some(pipe.get(), buffer.data(), buffer.size());
    if (got == 0) {
      // A last line without a line feed still counts; nothing follows it either way.
      if (!line.empty()) (void)sender.send(make_item(line, stream));
      break;
    }
    if (got < 0) {
      // A pipe that fails to read fails again at once: report it and stop, instead of
      // spinning on the same error.
      (void)sender.send(SystemError::from_errno(errno));
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed + 1));
      chunk.remove_prefix(feed + 1);
      if (!sender.send(make_item(line, stream))) return;  // nobody is listening any more
      line.clear();
    }
  }
}

}  // namespace

OutputSender::OutputSender(const OutputSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

OutputSender::OutputSender(OutputSender&& other) noexcept : state_(std::move(other.state_)) {}

OutputSender::~OutputSender() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->changed.notify_all();
}

bool OutputSender::send(OutputItem item) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->items.push_back(std::move(item));
  }
  state_->changed.notify_one();
  return true;
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    close_receiving_end(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { close_receiving_end(state_); }

ReceiveResult OutputReceiver::receive_for(std::chrono::milliseconds timeout) {
  if (!state_) return Disconnected{};
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, std::max(timeout, timeout.zero()), [this] {
    return !state_->items.empty() || state_->senders == 0 || state_->interrupted;
  });
  if (!state_->items.empty()) {
    OutputItem item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  if (state_->senders == 0) return Disconnected{};
  state_->interrupted = false;
  return ReceiveTimeout{};
}

std::function<void()> OutputReceiver::interrupter() const {
  return [state = state_] {
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      state->interrupted = true;
    }
    state->changed.notify_all();
  };
}

OutputChannel OutputChannel::create() {
  auto state = std::make_shared<detail::ChannelState>();
  return OutputChannel{.sender = OutputSender(state), .receiver = OutputReceiver(state)};
}

std::expected<void, SystemError> spawn_output_reader(UniqueFd pipe, OutputStream stream,
                                                     OutputSender sender) {
  // A reader that cannot start drops the pipe and the sender with the thread's body.
  return start_detached_thread(
      [pipe = std::make_shared<UniqueFd>(std::move(pipe)), stream,
       sender = std::make_shared<OutputSender>(std::move(sender))]() mutable {
        read_lines(std::move(*pipe), stream, std::move(*sender));
      });
}

std::string_view stream_name(OutputStream stream) noexcept {
  return stream == OutputStream::Stderr ? "stderr" : "stdout";
}

}  // namespace download
