#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"
#include "page/host.hpp"

namespace kadr::shell {

// One host event as the window receives it.
struct HostEvent {
  std::string name;
  std::string json;
};

// The host's handle on the window: events emitted on any thread reach the window's thread in the
// order of the calls. They are handed over in slices of at most kSliceTime of work each, so a
// burst of thousands of log lines never holds the window's thread for long: it draws and answers
// the user between slices.
class QtAppHandle : public host::AppHandle {
 public:
  // Takes a slice of events, in order, on the window's thread; returns after handling them.
  using Receiver = std::function<void(std::deque<HostEvent>& events,
                                      std::chrono::steady_clock::time_point deadline)>;

  // Events go to `receiver` on `context`'s thread from now on; those emitted before wait for it.
  void attach(QObject* context, Receiver receiver);
  std::expected<void, std::string> emit(std::string_view event, std::string_view json) override;

  // How long one slice may take on the window's thread before the rest waits for the next turn.
  static constexpr std::chrono::milliseconds kSliceTime{8};

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<HostEvent> events;
    bool drain_posted = false;
    QPointer<QObject> context;
    Receiver receiver;
  };
  static void post_drain(const std::shared_ptr<Queue>& queue);
  static void drain(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// The host's three commands for the page model. Replies come on the window's thread: at once for
// the commands that never wait, later for reveal, whose utility runs on a thread of its own.
class QtHost : public page::Host {
 public:
  QtHost(host::AppState state, host::AppHandlePtr app, QObject* context);
  void start_download(std::string url, page::CommandReply reply) override;
  void cancel_download(page::CommandReply reply) override;
  void reveal_downloaded_file(std::string path, page::CommandReply reply) override;

 private:
  host::AppState state_;
  host::AppHandlePtr app_;
  QPointer<QObject> context_;
};

}  // namespace kadr::shell
