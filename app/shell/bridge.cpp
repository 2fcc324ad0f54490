#include "bridge.hpp"

#include <QJsonObject>
#include <QMetaObject>

#include "host/commands.hpp"

namespace kadr::shell {
namespace {

QVariantMap ok() { return {{QStringLiteral("ok"), true}}; }
QVariantMap failure(const QString& text) { return {{QStringLiteral("error"), text}}; }
QVariantMap reply(const std::expected<void, std::string>& result) {
  return result ? ok() : failure(QString::fromStdString(result.error()));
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

QVariantMap PageBridge::invoke(const QString& name, const QJsonValue& args) {
  const QJsonObject object = args.toObject();
  const auto text_argument = [&](const QString& key) -> std::optional<std::string> {
    const QJsonValue value = object.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
  };

  if (name == QLatin1String("start_download")) {
    const auto url = text_argument(QStringLiteral("url"));
    if (!url) return failure(missing_argument_text(name, QStringLiteral("url")));
    return reply(host::start_download(app_, state_, *url));
  }
  if (name == QLatin1String("cancel_download")) return reply(host::cancel_download(state_));
  if (name == QLatin1String("reveal_downloaded_file")) {
    const auto path = text_argument(QStringLiteral("path"));
    if (!path) return failure(missing_argument_text(name, QStringLiteral("path")));
    return reply(host::reveal_downloaded_file(*path));
  }
  return failure(unknown_command_text(name));
}

std::expected<void, std::string> QtAppHandle::emit(std::string_view event, std::string_view json) {
  PageBridge* bridge = bridge_.data();
  if (bridge == nullptr) return std::unexpected(std::string("окно приложения уже закрыто"));
  // Queued to the bridge's thread; queued calls to one object run in the order they were made.
  const bool queued = QMetaObject::invokeMethod(
      bridge,
      [bridge, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
       payload = QString::fromUtf8(json.data(), static_cast<qsizetype>(json.size()))] {
        Q_EMIT bridge->hostEvent(name, payload);
      },
      Qt::QueuedConnection);
  if (!queued) return std::unexpected(std::string("не удалось передать событие окну"));
  return {};
}

}  // namespace kadr::shell
