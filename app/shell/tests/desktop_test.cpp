// The window's notices and launcher progress on a private session bus, with a notification service
// of the test's own; the page model gets the host's payloads directly, so nothing is downloaded.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QVariantMap>
#include <QWidget>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_main.hpp"
#include "download/process.hpp"
#include "host/download_payload.hpp"
#include "host/texts.hpp"
#include "kadr_test/files.hpp"
#include "kadron/identity.hpp"
#include "page/texts.hpp"

namespace kadr::shell {
namespace {

// Only a broken test ever waits this long.
constexpr int kGuardMs = 30'000;

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");

// What a desktop's notification service does with Notify: records it and answers a fresh id.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Notice {
    QString app_name;
    uint replaces_id;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout;
    uint id;
  };
  std::vector<Notice> notices;

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    const uint id = next_id_++;
    notices.push_back(
        {app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, id});
    return id;
  }
  QStringList GetCapabilities() {
    ++capabilities_asked;
    return capabilities;
  }

 public:
  // What GetCapabilities answers: a plain service by default; "body-markup" for one that reads
  // the body as markup, as GNOME Shell and Plasma do.
  QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
  int capabilities_asked = 0;

 Q_SIGNALS:
  void ActionInvoked(uint id, const QString& action_key);
  void NotificationClosed(uint id, uint reason);

 private:
  uint next_id_ = 7;
};

// Every launcher entry update on the bus.
class LauncherRecorder : public QObject {
  Q_OBJECT
 public:
  struct Update {
    QString app_uri;
    QVariantMap properties;
  };
  std::vector<Update> updates;

 public Q_SLOTS:
  void on_update(const QString& app_uri, const QVariantMap& properties) {
    updates.push_back({app_uri, properties});
  }
};

using Payloads = std::vector<host::DownloadPayload>;

Payloads completed(std::uint64_t id, std::optional<std::string> path) {
  return {host::payload::Completed{id, std::string(host::texts::kCompleted), std::move(path)}};
}
Payloads failed(std::uint64_t id, std::string message) {
  return {host::payload::Failed{id, std::string(host::texts::kFailedTitle), std::move(message)}};
}
Payloads cancelled(std::uint64_t id) {
  return {host::payload::Cancelled{id, std::string(host::texts::kCancelled)}};
}

class DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service and the recorder share one connection of their own: messages from the
    // application reach it in the order they were sent.
    bus_ = new QDBusConnection(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop-test")));
    ASSERT_TRUE(bus_->isConnected());
    service_ = new FakeNotifications();
    ASSERT_TRUE(bus_->registerObject(QStringLiteral("/org/freedesktop/Notifications"), service_,
                                     QDBusConnection::ExportAllSlots |
                                         QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(bus_->registerService(kNotificationsService));
    launcher_ = new LauncherRecorder();
    ASSERT_TRUE(bus_->connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                              QStringLiteral("Update"), launcher_,
                              SLOT(on_update(QString, QVariantMap))));

    auto built = build_application();
    ASSERT_TRUE(built.has_value()) << built.error().toStdString();
    app_ = built->release();
    app_->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app_->window.get()));
    // Another window of ours takes the activation away, as another application would.
    elsewhere_ = new QWidget();
    elsewhere_->resize(200, 100);
  }
  static void TearDownTestSuite() {
    delete elsewhere_;
    delete app_;
    delete launcher_;
    delete service_;
    delete bus_;
  }

  void SetUp() override { start_case(); }

  // Every case, and every row of a table, starts on an idle download screen with nothing sent yet.
  static void start_case() {
    model().on_download_another();
    service_->notices.clear();
    launcher_->updates.clear();
  }

  static page::PageModel& model() { return *app_->model; }
  static MainWindow& window() { return *app_->window; }

  // The helpers below assert: call them under ASSERT_NO_FATAL_FAILURE, so that a failed wait ends
  // the case.
  static void to_background() {
    elsewhere_->show();
    elsewhere_->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([] { return !window().isActiveWindow(); }, kGuardMs));
  }
  static void to_front() {
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([] { return window().isActiveWindow(); }, kGuardMs));
  }

  // A download as the host reports it: started, some progress, then `ending`. One by one, each
  // drawn on its own, or all through the host's handle, so they may reach the page between two
  // redraws.
  static void download(const std::function<Payloads(std::uint64_t)>& ending, bool one_slice) {
    const std::uint64_t id = next_id_++;
    Payloads payloads{host::payload::Started{id, "/tmp/kadron.log"},
                      host::payload::Progress{id, 12.5, 30, 1e6},
                      host::payload::Log{id, download::OutputStream::Stdout, "[download] 12.5%"}};
    for (auto& p : ending(id)) payloads.push_back(std::move(p));
    for (const auto& p : payloads) {
      const std::string json = host::serialize_payload(p);
      if (one_slice) {
        ASSERT_TRUE(app_->handle->emit(host::kDownloadStateEvent, json).has_value());
      } else {
        model().handle_download_payload(json);
      }
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [id] {
          const auto& end = model().state().last_end;
          return end && end->id == id;
        },
        kGuardMs));
  }

  // The notices sent for what ran before. A notice known to come, sent after, marks where they
  // end: the application's messages reach the service in order.
  static std::vector<FakeNotifications::Notice> notices_so_far() {
    to_background();
    if (testing::Test::HasFatalFailure()) return {};
    model().on_download_another();
    download([](std::uint64_t id) { return completed(id, "/home/user/marker.mp4"); }, false);
    if (testing::Test::HasFatalFailure()) return {};
    const auto marker = [] {
      return !service_->notices.empty() && service_->notices.back().body == "marker.mp4";
    };
    EXPECT_TRUE(QTest::qWaitFor(marker, kGuardMs));
    auto notices = service_->notices;
    if (!notices.empty()) notices.pop_back();
    return notices;
  }

  static inline QDBusConnection* bus_ = nullptr;
  static inline FakeNotifications* service_ = nullptr;
  static inline LauncherRecorder* launcher_ = nullptr;
  static inline Application* app_ = nullptr;
  static inline QWidget* elsewhere_ = nullptr;
  static inline std::uint64_t next_id_ = 1;
};

// One notice for an end while the window is in the background, none for a cancel. Catches: an end
// missed when it reaches the page in the same slice as the start (no redraw in between), a notice for
// a cancel, a body with the whole path instead of the file name or with the failure's further lines,
// and a notice without the desktop entry or the default action (a click would not find the window).
TEST_F(DesktopTest, AnEndInTheBackgroundGetsOneNoticeWithItsTextsACancelNone) {
  struct Case {
    const char* name;
    std::function<Payloads(std::uint64_t)> ending;
    std::optional<std::pair<QString, QString>> notice;  // summary, body
  };
  const std::vector<Case> cases{
      {"completed",
       [](std::uint64_t id) { return completed(id, "/home/user/Загрузки/Клип «один» [x1].mp4"); },
       std::pair{QStringLiteral("Загрузка завершена"), QStringLiteral("Клип «один» [x1].mp4")}},
      {"completed without a file", [](std::uint64_t id) { return completed(id, std::nullopt); },
       std::pair{QStringLiteral("Загрузка завершена"), QString()}},
      {"failed",
       [](std::uint64_t id) {
         return failed(id, "ERROR: [generic] Unsupported URL: http://x/\r\nsecond line\nthird");
       },
       std::pair{QStringLiteral("Ошибка при загрузке"),
                 QStringLiteral("ERROR: [generic] Unsupported URL: http://x/")}},
      {"cancelled", cancelled, std::nullopt},
  };
  for (const bool one_slice : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (one_slice ? ", in one slice" : ""));
      start_case();
      ASSERT_NO_FATAL_FAILURE(to_background());
      ASSERT_NO_FATAL_FAILURE(download(c.ending, one_slice));
      const auto notices = notices_so_far();
      if (!c.notice) {
        EXPECT_TRUE(notices.empty()) << notices.front().summary.toStdString();
        continue;
      }
      ASSERT_EQ(notices.size(), 1u);
      const auto& n = notices.front();
      EXPECT_EQ(n.summary, c.notice->first);
      EXPECT_EQ(n.body, c.notice->second);
      EXPECT_EQ(n.app_name, QString::fromUtf8(identity::kProductName));
      EXPECT_EQ(n.app_icon, QString::fromLatin1(identity::kIdentifier));
      EXPECT_EQ(n.hints.value(QStringLiteral("desktop-entry")).toString(),
                QString::fromLatin1(identity::kIdentifier));
      EXPECT_EQ(n.replaces_id, 0u);
      EXPECT_EQ(n.expire_timeout, -1);
      EXPECT_EQ(n.actions.size() % 2, 0);
      EXPECT_TRUE(n.actions.contains(QStringLiteral("default")));
    }
  }
}

// The body reaches a service that reads markup as text: a file's name or a failure's first line
// with "&", tags or quotes shows as written, never as a link, an image or bold text; a service
// without markup gets it as it is. For both, control characters and bidirectional overrides are
// left out of the body and the summary, and the service is asked once about markup, by the first
// notice. Catches: an unescaped body for a markup service, a body escaped for a plain one (the user
// would read "&amp;"), a line feed that splits the notice, "clip\u202Egpj.exe" shown as
// "clipexe.jpg", and a question per notice.
TEST_F(DesktopTest, TheNoticeTextIsEscapedForAMarkupServiceAndWithoutControlsForAny) {
  struct Case {
    const char* name;
    QString summary, body;
    QString summary_shown, body_as_markup, body_as_text;
  };
  const QString summary = QStringLiteral("Загрузка завершена");
  const std::vector<Case> cases{
      {"markup", summary,
       QStringLiteral("<b>A</b> & <a href=\"http://x/\">l</a> <img src='y.png'>.mp4"), summary,
       QStringLiteral("&lt;b&gt;A&lt;/b&gt; &amp; &lt;a href=&quot;http://x/&quot;&gt;l&lt;/a&gt; "
                      "&lt;img src=&#39;y.png&#39;&gt;.mp4"),
       QStringLiteral("<b>A</b> & <a href=\"http://x/\">l</a> <img src='y.png'>.mp4")},
      {"entities stay text", summary, QStringLiteral("&amp;&lt;.mp4"), summary,
       QStringLiteral("&amp;amp;&amp;lt;.mp4"), QStringLiteral("&amp;&lt;.mp4")},
      {"controls", summary,
       QStringLiteral("-x\n[error] forged\r\t\x1b[2J\x7f\u0085\u009b line.mp4"), summary,
       QStringLiteral("-x[error] forged[2J line.mp4"), QStringLiteral("-x[error] forged[2J line.mp4")},
      {"bidirectional overrides and isolates", summary,
       QStringLiteral("clip\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069gpj.exe"),
       summary, QStringLiteral("clipgpj.exe"), QStringLiteral("clipgpj.exe")},
      {"their neighbours and other scripts stay", summary,
       QStringLiteral("Клип \u2029\u202F\u2069\u206A «один» \U0001F3AC.mp4"), summary,
       QStringLiteral("Клип \u2029\u202F\u206A «один» \U0001F3AC.mp4"),
       QStringLiteral("Клип \u2029\u202F\u206A «один» \U0001F3AC.mp4")},
      {"the summary too", QStringLiteral("Ошибка\u202E при\nзагрузке"), QStringLiteral("x"),
       QStringLiteral("Ошибка призагрузке"), QStringLiteral("x"), QStringLiteral("x")},
  };
  const QStringList plain = service_->capabilities;
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "a service that reads markup" : "a plain service");
    start_case();
    service_->capabilities = plain;
    if (markup) service_->capabilities << QStringLiteral("body-markup");
    service_->capabilities_asked = 0;
    // A platform of its own, so the answer is not one an earlier test got.
    const auto platform = DesktopPlatform::create([] {});
    for (const Case& c : cases) platform->show_notice(c.summary, c.body);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->notices.size() == cases.size(); }, kGuardMs))
        << service_->notices.size();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(service_->notices[i].summary, cases[i].summary_shown);
      EXPECT_EQ(service_->notices[i].body,
                markup ? cases[i].body_as_markup : cases[i].body_as_text);
    }
    // A notice after the answer goes out without asking again.
    platform->show_notice(summary, QStringLiteral("a&b.mp4"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return service_->notices.size() == cases.size() + 1; }, kGuardMs));
    EXPECT_EQ(service_->notices.back().body,
              markup ? QStringLiteral("a&amp;b.mp4") : QStringLiteral("a&b.mp4"));
    EXPECT_EQ(service_->capabilities_asked, 1);
  }
  service_->capabilities = plain;
}

// Catches: notices about what the user is looking at.
TEST_F(DesktopTest, NoNoticeWhileTheWindowIsActive) {
  const std::vector<std::function<Payloads(std::uint64_t)>> endings{
      [](std::uint64_t id) { return completed(id, "/home/user/clip.mp4"); },
      [](std::uint64_t id) { return failed(id, "ERROR: no"); }};
  for (const auto& ending : endings) {
    start_case();
    ASSERT_NO_FATAL_FAILURE(to_front());
    ASSERT_NO_FATAL_FAILURE(download(ending, false));
    EXPECT_TRUE(notices_so_far().empty());
  }
}

// Catches: a click on the notice that is not listened to, or that raises a window still minimized.
TEST_F(DesktopTest, ClickingTheNoticeBringsTheMinimizedWindowBack) {
  ASSERT_NO_FATAL_FAILURE(to_background());
  window().showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([] { return window().isMinimized(); }, kGuardMs));
  ASSERT_NO_FATAL_FAILURE(download(
      [](std::uint64_t id) { return completed(id, "/home/user/clip.mp4"); }, false));
  ASSERT_TRUE(QTest::qWaitFor([] { return service_->notices.size() == 1; }, kGuardMs));
  Q_EMIT service_->ActionInvoked(service_->notices.front().id, QStringLiteral("default"));
  EXPECT_TRUE(QTest::qWaitFor(
      [] { return !window().isMinimized() && window().isActiveWindow(); }, kGuardMs));
  EXPECT_TRUE(window().isVisible());
}

// The launcher shows whole percents while the download runs, once per change, then nothing.
// Catches: a signal for every payload (a flood on the session bus), a fraction 100 times too large,
// progress left on the launcher after the end, and another application's URI.
TEST_F(DesktopTest, LauncherProgressRisesByWholePercentsThenIsCleared) {
  const std::vector<std::pair<const char*, std::function<Payloads(std::uint64_t)>>> endings{
      {"completed", [](std::uint64_t id) { return completed(id, "/home/user/clip.mp4"); }},
      {"failed", [](std::uint64_t id) { return failed(id, "ERROR: no"); }},
      {"cancelled", cancelled}};
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE(name);
    start_case();
    const std::uint64_t id = next_id_++;
    const auto progress = [id](double percent) {
      return host::payload::Progress{id, percent, 10, 1e6};
    };
    const auto line = [id](std::string text) {
      return host::payload::Log{id, download::OutputStream::Stdout, std::move(text)};
    };
    Payloads payloads{host::payload::Started{id, "/tmp/kadron.log"},
                      line("[download] Destination: clip.mp4"),
                      progress(0.4),
                      progress(0.6),
                      line("[download] 0.6%"),
                      progress(10.2),
                      progress(10.4),
                      progress(55.5),
                      progress(99.6)};
    for (auto& p : ending(id)) payloads.push_back(std::move(p));
    for (const auto& p : payloads) model().handle_download_payload(host::serialize_payload(p));

    const auto cleared = [] {
      const auto& updates = launcher_->updates;
      return !updates.empty() &&
             !updates.back().properties.value(QStringLiteral("progress-visible")).toBool();
    };
    ASSERT_TRUE(QTest::qWaitFor(cleared, kGuardMs));
    std::vector<double> shown;
    for (const auto& update : launcher_->updates) {
      EXPECT_EQ(update.app_uri,
                QStringLiteral("application://%1.desktop").arg(QString::fromLatin1(identity::kIdentifier)));
      if (update.properties.value(QStringLiteral("progress-visible")).toBool()) {
        shown.push_back(update.properties.value(QStringLiteral("progress")).toDouble());
      }
    }
    EXPECT_EQ(shown, (std::vector<double>{0.0, 0.01, 0.10, 0.56, 1.0}));
    EXPECT_EQ(launcher_->updates.size(), shown.size() + 1);
  }
}

// Without a notification service the download ends as always and nothing complains; notices work
// again once a service is there. Catches: warnings printed for every download on a desktop without
// notices, and a sender that stays broken once the service has come.
TEST_F(DesktopTest, NoServiceMeansNoNoticeAndNoError) {
  static std::vector<std::string> complaints;
  complaints.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        const QString where = QString::fromLatin1(context.category ? context.category : "");
        if (type != QtDebugMsg && type != QtInfoMsg &&
            (where.contains(QStringLiteral("dbus"), Qt::CaseInsensitive) ||
             text.contains(QStringLiteral("bus"), Qt::CaseInsensitive) ||
             text.contains(QStringLiteral("Notif"), Qt::CaseInsensitive))) {
          complaints.push_back(text.toStdString());
        }
      });
  ASSERT_TRUE(bus_->unregisterService(kNotificationsService));
  ASSERT_NO_FATAL_FAILURE(to_background());
  ASSERT_NO_FATAL_FAILURE(download(
      [](std::uint64_t id) { return completed(id, "/home/user/clip.mp4"); }, false));
  EXPECT_EQ(model().state().downloaded_file_path, "/home/user/clip.mp4");
  auto* result = window().findChild<QWidget*>(QStringLiteral("result-panel"));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->isVisible());

  // The failed call was answered before this one: replies come in order.
  ASSERT_TRUE(bus_->registerService(kNotificationsService));
  model().on_download_another();
  ASSERT_NO_FATAL_FAILURE(download(
      [](std::uint64_t id) { return completed(id, "/home/user/again.mp4"); }, false));
  ASSERT_TRUE(QTest::qWaitFor([] { return !service_->notices.empty(); }, kGuardMs));
  ASSERT_EQ(service_->notices.size(), 1u);
  EXPECT_EQ(service_->notices.front().body, "again.mp4");
  // The click works, so the application has taken the answer to that call, and to the one before.
  Q_EMIT service_->ActionInvoked(service_->notices.front().id, QStringLiteral("default"));
  EXPECT_TRUE(QTest::qWaitFor([] { return window().isActiveWindow(); }, kGuardMs));
  qInstallMessageHandler(previous);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
}

}  // namespace
}  // namespace kadr::shell

namespace {

// A session bus of the test's own, with no service files, so nothing of the machine's desktop
// is started or reached. Its address is printed on standard output.
download::Child start_session_bus(const kadr_test::TempDir& dir) {
  const auto config = dir / "session.conf";
  kadr_test::write_file(config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir.path().native() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  auto child = download::Child::spawn(
      "dbus-daemon", {"--config-file=" + config.native(), "--nofork", "--print-address=1"},
      {download::StdinMode::Empty, download::OutputMode::Pipe, download::OutputMode::Inherit});
  if (!child) {
    std::fprintf(stderr, "dbus-daemon did not start (scripts/setup installs it)\n");
    std::exit(1);
  }
  const download::UniqueFd out = child->take_stdout();
  std::string address;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') address.push_back(c);
  if (address.empty()) {
    std::fprintf(stderr, "dbus-daemon printed no address\n");
    std::exit(1);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return std::move(*child);
}

}  // namespace

int main(int argc, char** argv) {
  const kadr_test::TempDir bus_dir;
  download::Child bus = start_session_bus(bus_dir);
  int result = 0;
  {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}

#include "desktop_test.moc"
