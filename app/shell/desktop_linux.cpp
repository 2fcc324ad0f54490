// The freedesktop side: notices through the desktop's notification service, progress through the
// launcher entry signal that KDE Plasma and the Ubuntu Dock / Dash to Dock show on the icon.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <utility>
#include <vector>

#include "desktop.hpp"
#include "download/text.hpp"
#include "kadron/identity.hpp"

namespace kadr::shell {
namespace {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
// The action a notification service invokes when the notice itself is clicked.
const QString kDefaultAction = QStringLiteral("default");

QString identifier() { return QString::fromLatin1(identity::kIdentifier); }

// A file's name and a failure's first line come from outside: without control characters and
// bidirectional overrides, they cannot break the notice into lines or show another extension.
// All of these are in the Basic Multilingual Plane, so UTF-16 units can be looked at one by one.
QString without_controls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (!text::is_control_or_bidi_override(c.unicode())) out += c;
  }
  return out;
}

// The body as text in markup, for a service that reads the body as markup.
QString markup_escaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'&': out += QStringLiteral("&amp;"); break;
      case u'<': out += QStringLiteral("&lt;"); break;
      case u'>': out += QStringLiteral("&gt;"); break;
      case u'"': out += QStringLiteral("&quot;"); break;
      case u'\'': out += QStringLiteral("&#39;"); break;
      default: out += c;
    }
  }
  return out;
}

// Our own object path for the launcher signal; any valid path will do, listeners go by app_uri.
QString launcher_path() {
  QString path = QStringLiteral("/");
  for (const QChar c : identifier()) {
    if (c == u'.') {
      path += u'/';
    } else {
      path += (c.unicode() < 0x80 && c.isLetterOrNumber()) ? c : QChar(u'_');
    }
  }
  return path + QStringLiteral("/launcher");
}

class LinuxDesktop final : public QObject, public DesktopPlatform {
  Q_OBJECT
 public:
  explicit LinuxDesktop(std::function<void()> bring_forward)
      : bring_forward_(std::move(bring_forward)) {}

  void show_notice(const QString& summary, const QString& body) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    listen(bus);
    waiting_.emplace_back(without_controls(summary), without_controls(body));
    if (body_markup_.has_value()) {
      send_waiting(bus);
    } else if (!asking_) {
      ask_capabilities(bus);
    }
  }

  void show_progress(std::optional<int> percent) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage signal =
        QDBusMessage::createSignal(launcher_path(), kLauncherInterface, QStringLiteral("Update"));
    QVariantMap properties{{QStringLiteral("progress-visible"), percent.has_value()}};
    if (percent) properties.insert(QStringLiteral("progress"), *percent / 100.0);
    signal << QStringLiteral("application://%1.desktop").arg(identifier()) << properties;
    bus.send(signal);
  }

 private Q_SLOTS:
  void on_action_invoked(uint id, const QString& action) {
    if (action == kDefaultAction && notices_.contains(id)) bring_forward_();
  }
  void on_closed(uint id, uint /*reason*/) { notices_.remove(id); }

 private:
  // Whether the service reads the body as markup, asked once; the notices wait for the answer.
  // Without an answer (no service yet) they go out escaped, and the next notice asks again.
  void ask_capabilities(QDBusConnection& bus) {
    asking_ = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kNotificationsService, kNotificationsPath, kNotificationsInterface,
        QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
              const QDBusPendingReply<QStringList> reply = *finished;
              if (!reply.isError()) {
                body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
              }
              asking_ = false;
              QDBusConnection session = QDBusConnection::sessionBus();
              send_waiting(session);
              finished->deleteLater();
            });
  }

  void send_waiting(QDBusConnection& bus) {
    for (auto& [summary, body] : std::exchange(waiting_, {})) {
      notify(bus, summary, body_markup_.value_or(true) ? markup_escaped(body) : body);
    }
  }

  void notify(QDBusConnection& bus, const QString& summary, const QString& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                      kNotificationsInterface,
                                                      QStringLiteral("Notify"));
    // The desktop shows the icon and groups the notice by the desktop entry's name.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), identifier()}};
    call << QString::fromUtf8(identity::kProductName) << uint{0} << identifier() << summary << body
         << QStringList{kDefaultAction, QStringLiteral("Открыть")} << hints << -1;
    // Never waited for: no service (or a slow one) only means no notice.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
              const QDBusPendingReply<uint> reply = *finished;
              if (!reply.isError()) notices_.insert(reply.value());
              finished->deleteLater();
            });
  }

  // Subscribed with the first notice, so a start without notices costs no bus traffic. Any sender:
  // looking up the service's owner would be a blocking call; the ids are ours.
  void listen(QDBusConnection& bus) {
    if (listening_) return;
    listening_ = true;
    bus.connect(QString(), kNotificationsPath, kNotificationsInterface,
                QStringLiteral("ActionInvoked"), this, SLOT(on_action_invoked(uint, QString)));
    bus.connect(QString(), kNotificationsPath, kNotificationsInterface,
                QStringLiteral("NotificationClosed"), this, SLOT(on_closed(uint, uint)));
  }

  std::function<void()> bring_forward_;
  bool listening_ = false;
  // The service's answer on body markup; none until it has answered.
  std::optional<bool> body_markup_;
  bool asking_ = false;
  // Notices, as (summary, body), made while the answer is awaited.
  std::vector<std::pair<QString, QString>> waiting_;
  // The notices of ours still on the desktop, by the service's id.
  QSet<uint> notices_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> DesktopPlatform::create(std::function<void()> bring_forward) {
  return std::make_unique<LinuxDesktop>(std::move(bring_forward));
}

}  // namespace kadr::shell

#include "desktop_linux.moc"
