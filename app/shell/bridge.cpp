#include "bridge.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include "host/commands.hpp"

namespace kadr::shell {
namespace {

QVariantMap ok() { return {{QStringLiteral("ok"), true}}; }
QVariantMap failure(const QString& text) { return {{QStringLiteral("error"), text}}; }
QVariantMap reply(const std::expected<void, host::CommandError>& result) {
  return result ? ok() : failure(QString::fromStdString(result.error().message()));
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
  page_connected_ = true;
  flush_events();
}

void PageBridge::flush_events() {
  std::string batch;
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->flush_queued = false;
    if (!page_connected_) return;
    batch.swap(outbox_->batch);
  }
  if (batch.empty()) return;
  Q_EMIT hostEvents(QStringLiteral("[") + QString::fromStdString(batch) + QStringLiteral("]"));
}

void QtAppHandle::attach(PageBridge* bridge) {
  bridge_ = bridge;
  outbox_ = bridge->outbox();
}

std::expected<void, std::string> QtAppHandle::emit(std::string_view event, std::string_view json) {
  PageBridge* bridge = bridge_.data();
  if (bridge == nullptr) return std::unexpected(std::string("окно приложения уже закрыто"));

  // The event name as a JSON string; the payload is already JSON text.
  const QByteArray name =
      QJsonDocument(QJsonArray{QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()))})
          .toJson(QJsonDocument::Compact);
  std::string entry;
  entry.reserve(static_cast<std::size_t>(name.size()) + json.size() + 2);
  entry.push_back('[');
  entry.append(name.constData() + 1, static_cast<std::size_t>(name.size() - 2));  // without [ ]
  entry.push_back(',');
  entry.append(json);
  entry.push_back(']');

  std::lock_guard lock(outbox_->mutex);
  const std::size_t kept = outbox_->batch.size();
  if (!outbox_->batch.empty()) outbox_->batch.push_back(',');
  outbox_->batch.append(entry);
  if (outbox_->flush_queued) return {};

  // One flush queued to the UI thread carries everything emitted until it runs, in order.
  const bool queued = QMetaObject::invokeMethod(
      bridge, [bridge] { bridge->flush_events(); }, Qt::QueuedConnection);
  if (!queued) {
    outbox_->batch.resize(kept);
    return std::unexpected(std::string("не удалось передать событие окну"));
  }
  outbox_->flush_queued = true;
  return {};
}

}  // namespace kadr::shell
