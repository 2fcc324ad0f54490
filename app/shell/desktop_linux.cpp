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

#include "desktop.hpp"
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
  // The notices of ours still on the desktop, by the service's id.
  QSet<uint> notices_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> DesktopPlatform::create(std::function<void()> bring_forward) {
  return std::make_unique<LinuxDesktop>(std::move(bring_forward));
}

}  // namespace kadr::shell

#include "desktop_linux.moc"
