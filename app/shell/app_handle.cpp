/*
 * Carries host events from any thread to a receiver on the window's thread, and the page model's
 * commands to the host. Emitted events gather in a queue behind a mutex; one posted drain hands
 * them over, puts back what the receiver left and posts itself again while something remains.
 * Before attach there is no context to post to, so events only collect.
 */
#include "app_handle.hpp"

#include <QMetaObject>

#include <utility>

#include "host/commands.hpp"

namespace kadr::shell {

void QtAppHandle::attach(QObject* context, Receiver receiver) {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->context = context;
    queue_->receiver = std::move(receiver);
    if (queue_->events.empty() || queue_->drain_posted) return;
    queue_->drain_posted = true;
  }
  // Posted after the block ends: post_drain takes the same mutex, which is not recursive.
  post_drain(queue_);
}

std::expected<void, std::string> QtAppHandle::emit(std::string_view event, std::string_view json) {
  try {
    bool post = false;
    {
      const std::lock_guard lock(queue_->mutex);
      queue_->events.push_back(HostEvent{std::string(event), std::string(json)});
      // A posted drain takes everything queued before it runs, so further calls only append.
      if (queue_->context && !queue_->drain_posted) {
        queue_->drain_posted = true;
        post = true;
      }
    }
    if (post) post_drain(queue_);
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

void QtAppHandle::post_drain(const std::shared_ptr<Queue>& queue) {
  QObject* context = nullptr;
  {
    const std::lock_guard lock(queue->mutex);
    context = queue->context.data();
  }
  if (context == nullptr) return;
  // The closure shares ownership of the queue, so a drain still waiting in the event loop outlives
  // the handle.
  QMetaObject::invokeMethod(context, [queue] { drain(queue); }, Qt::QueuedConnection);
}

void QtAppHandle::drain(const std::shared_ptr<Queue>& queue) {
  const auto deadline = std::chrono::steady_clock::now() + kSliceTime;
  std::deque<HostEvent> slice;
  Receiver receiver;
  {
    const std::lock_guard lock(queue->mutex);
    slice.swap(queue->events);
    receiver = queue->receiver;
  }
  // Runs without the lock, so other threads, and the receiver itself, can emit meanwhile;
  // drain_posted is still true, so those calls post nothing.
  if (receiver) receiver(slice, deadline);
  // What the receiver left goes back in front of anything emitted meanwhile, in order.
  bool again = false;
  {
    const std::lock_guard lock(queue->mutex);
    // With c left in the slice and d emitted meanwhile, the queue becomes c, d.
    for (HostEvent& later : queue->events) slice.push_back(std::move(later));
    queue->events.swap(slice);
    again = !queue->events.empty();
    queue->drain_posted = again;
  }
  if (again) post_drain(queue);
}

QtHost::QtHost(host::AppState state, host::AppHandlePtr app, QObject* context)
    : state_(std::move(state)), app_(std::move(app)), context_(context) {}

namespace {

page::CommandResult result_of(const std::expected<void, host::CommandError>& result) {
  if (result) return {};
  return std::unexpected(result.error().message());
}

}  // namespace

void QtHost::start_download(std::string url, page::CommandReply reply) {
  reply(result_of(host::start_download(app_, state_, url)));
}

void QtHost::cancel_download(page::CommandReply reply) {
  reply(result_of(host::cancel_download(state_)));
}

void QtHost::reveal_downloaded_file(std::string path, page::CommandReply reply) {
  // The answer comes on the utility's thread (or at once): it goes to the window's thread.
  host::reveal_downloaded_file(path, [context = context_, reply = std::move(reply)](
                                         std::expected<void, host::CommandError> result) {
    if (!context) return;
    // Queued even when the host answers at once, so the reply does not run inside this call.
    QMetaObject::invokeMethod(
        context.data(), [reply, result = result_of(result)] { reply(result); },
        Qt::QueuedConnection);
  });
}

}  // namespace kadr::shell
