/*
 * Runs the page's named commands on the host and sends host events to the page as batched JSON
 * messages. A command is matched by name, its arguments are checked and its result is signalled
 * under the caller's number. Events from any thread collect in a shared Pending behind a mutex;
 * flush cuts them into messages and stops when too many are unhandled, then page_handled or a
 * timer lets it go on. A handle must be attached before it emits, or emit returns an error.
 */
#include "bridge.hpp"

#include <QCoreApplication>
#include <QJsonObject>
#include <QMetaObject>
#include <QTimer>

#include <vector>

#include "host/commands.hpp"

namespace kadr::shell {
namespace {

QVariantMap ok() { return {{QStringLiteral("ok"), true}}; }
QVariantMap failure(const QString& text) { return {{QStringLiteral("error"), text}}; }
QVariantMap reply(const std::expected<void, host::CommandError>& result) {
  return result ? ok() : failure(QString::fromStdString(result.error().message()));
}

// `text` as a JSON string, quotes included, added to `out`. Bytes from 0x80 up pass as they are:
// the text is UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Plain char may be signed: without the cast a byte such as 0xD0 would be negative, pass the
    // test below 0x20 and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

QString unknown_command_text(const QString& name) {
  return QStringLiteral("Неизвестная команда: %1").arg(name);
}

QString missing_argument_text(const QString& name, const QString& argument) {
  return QStringLiteral("Команде %1 нужен текстовый аргумент %2").arg(name, argument);
}

PageBridge::PageBridge(host::AppState state, host::AppHandlePtr app, QObject* parent)
    : QObject(parent), state_(std::move(state)), app_(std::move(app)) {}

void PageBridge::invoke(int call, const QString& name, const QJsonValue& args) {
  const QJsonObject object = args.toObject();
  const auto text_argument = [&](const QString& key) -> std::optional<std::string> {
    const QJsonValue value = object.value(key);
    // A value of another type counts as missing: {"url": 5} gets the same error as {}.
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
  };
  const auto answer = [this, call](const QVariantMap& result) { Q_EMIT replied(call, result); };

  if (name == QLatin1String("start_download")) {
    const auto url = text_argument(QStringLiteral("url"));
    if (!url) return answer(failure(missing_argument_text(name, QStringLiteral("url"))));
    return answer(reply(host::start_download(app_, state_, *url)));
  }
  if (name == QLatin1String("cancel_download")) return answer(reply(host::cancel_download(state_)));
  if (name == QLatin1String("reveal_downloaded_file")) {
    const auto path = text_argument(QStringLiteral("path"));
    if (!path) return answer(failure(missing_argument_text(name, QStringLiteral("path"))));
    // Answered from the thread that ran the file manager's utility; the answer goes to the page
    // from the UI thread, and only while this bridge exists.
    host::reveal_downloaded_file(
        *path, [bridge = QPointer<PageBridge>(this), call](auto result) {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [bridge, call, answer = reply(result)] {
                if (bridge) Q_EMIT bridge->replied(call, answer);
              },
              Qt::QueuedConnection);
        });
    return;
  }
  answer(failure(unknown_command_text(name)));
}

void PageBridge::connectPage() {
  // Set before the handler runs: flush sends nothing while page_connected() is false.
  page_connected_ = true;
  if (page_connected_handler_) page_connected_handler_();
}

void PageBridge::eventsHandled() {
  if (events_handled_) events_handled_();
}

void QtAppHandle::attach(PageBridge* bridge) {
  bridge_ = bridge;
  // Both handlers hold the bridge weakly and share Pending, without capturing this, so they do not
  // depend on the handle's lifetime.
  bridge->on_events_handled(
      [bridge = QPointer<PageBridge>(bridge), pending = pending_] { page_handled(bridge, pending); });
  bridge->on_page_connected(
      [bridge = QPointer<PageBridge>(bridge), pending = pending_] { flush(bridge, pending); });
}

std::expected<void, std::string> QtAppHandle::emit(std::string_view event, std::string_view json) {
  PageBridge* bridge = bridge_.data();
  if (bridge == nullptr) return std::unexpected(std::string("окно приложения уже закрыто"));

  // "[name,payload]": the payload is already JSON text.
  std::string entry;
  entry.reserve(event.size() + json.size() + 8);
  entry.push_back('[');
  append_json_string(entry, event);
  entry.push_back(',');
  entry.append(json);
  entry.push_back(']');

  // Held across the post below: a flush that starts at once on the UI thread waits for it, so it
  // cannot clear flush_queued before it is set.
  std::lock_guard lock(pending_->mutex);
  pending_->entries.push_back(std::move(entry));
  if (pending_->flush_queued || pending_->held) return {};

  // One flush queued to the UI thread carries everything emitted until it runs, in order.
  const bool queued = QMetaObject::invokeMethod(
      bridge, [bridge = QPointer<PageBridge>(bridge), pending = pending_] { flush(bridge, pending); },
      Qt::QueuedConnection);
  if (!queued) {
    // Drops all that waits, not this event alone; flush_queued stays false, so the next emit tries
    // to post again.
    pending_->entries.clear();
    return std::unexpected(std::string("не удалось передать событие окну"));
  }
  pending_->flush_queued = true;
  return {};
}

void QtAppHandle::flush(const QPointer<PageBridge>& bridge, const std::shared_ptr<Pending>& pending) {
  // Until the page listens, its events wait; connecting it flushes them in order.
  if (bridge.isNull() || !bridge->page_connected()) {
    std::lock_guard lock(pending->mutex);
    // Only the flag is cleared; the entries stay for the flush that connectPage starts.
    pending->flush_queued = false;
    return;
  }
  std::vector<QString> messages;
  std::uint64_t handled = 0;
  bool held = false;
  {
    std::lock_guard lock(pending->mutex);
    pending->flush_queued = false;
    while (!pending->entries.empty() && pending->unhandled < kEventSlicesAhead) {
      std::string batch = "[";
      while (!pending->entries.empty()) {
        std::string& entry = pending->entries.front();
        if (batch.size() > 1) {
          // The 2 is for the comma and the closing bracket. With 200000 bytes in the batch, an
          // entry of 62142 makes exactly 262144 and fits; one byte more starts the next message. A
          // first entry skips this test, so an oversized event goes alone.
          if (batch.size() + entry.size() + 2 > kEventSliceBytes) break;
          batch.push_back(',');
        }
        batch.append(entry);
        pending->entries.pop_front();
      }
      batch.push_back(']');
      messages.push_back(QString::fromStdString(batch));
      ++pending->unhandled;
    }
    held = pending->held = !pending->entries.empty();
    handled = pending->handled;
  }
  if (bridge.isNull()) return;
  // Sent without the lock, so emitting threads need not wait and a slot that leads to page_handled
  // can take the mutex.
  for (const QString& message : messages) Q_EMIT bridge->hostEvents(message);
  if (!held) return;
  QTimer::singleShot(kEventSliceWait, bridge.data(), [bridge, pending, handled] {
    {
      std::lock_guard lock(pending->mutex);
      // A changed count means the page has reported since, and page_handled has taken over.
      // Otherwise unhandled restarts at 0, which lets up to four more messages go.
      if (!pending->held || pending->handled != handled) return;
      pending->held = false;
      pending->unhandled = 0;
    }
    flush(bridge, pending);
  });
}

void QtAppHandle::page_handled(const QPointer<PageBridge>& bridge,
                               const std::shared_ptr<Pending>& pending) {
  {
    std::lock_guard lock(pending->mutex);
    ++pending->handled;
    // Once the timer has zeroed the count, late reports for older messages may still come; the
    // test keeps it from going below 0, which would let more than four messages out.
    if (pending->unhandled > 0) --pending->unhandled;
    if (!pending->held) return;
    pending->held = false;
  }
  // At once: a queued call would wait for the window's next turn, often a whole frame.
  flush(bridge, pending);
}

}  // namespace kadr::shell
