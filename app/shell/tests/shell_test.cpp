// The real window, host, core and downloader in one process, offscreen: what a user sees and does
// on both screens, against a loopback server.
#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_main.hpp"
#include "download/process.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "kadron/identity.hpp"
#include "painted.hpp"
#include "screens.hpp"

// QString in failure messages as its text.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kadr::shell {
namespace {

namespace fs = std::filesystem;
using kadr_test::ScopedEnv;

// Long enough for a download on a loaded machine; only a broken test ever waits this long.
constexpr int kGuardMs = 60'000;

class ShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new kadr_test::CleanEnvironment();
    runtime_ = new ScopedEnv("KADR_JS_RUNTIME", "none");
    // yt-dlp finds the loopback plugin under the test HOME.
    const fs::path plugin_dir =
        env_->home() / ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor";
    fs::create_directories(plugin_dir);
    fs::copy_file(KADR_E2E_DIR "/yt_dlp_plugin/kadr_loopback.py", plugin_dir / "kadr_loopback.py");
    // A slow server, so that a download can be watched and cancelled.
    server_dir_ = new kadr_test::TempDir();
    auto child = download::Child::spawn(
        "python3",
        {KADR_E2E_DIR "/loopback_server.py", "--port-file", (*server_dir_ / "port").native(),
         "--size", std::to_string(3 * 1024 * 1024), "--rate", std::to_string(1024 * 1024)},
        {download::StdinMode::Empty, download::OutputMode::Discard, download::OutputMode::Inherit});
    ASSERT_TRUE(child.has_value());
    server_ = new download::Child(std::move(*child));
    port_ = kadr_test::wait_for_number(*server_dir_ / "port");
    ASSERT_GT(port_, 0);

    auto built = build_application();
    ASSERT_TRUE(built.has_value()) << built.error().toStdString();
    app_ = built->release();
    app_->window->showMaximized();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app_->window.get()));
  }
  static void TearDownTestSuite() {
    // A download still running would report into a window that is gone.
    if (app_ != nullptr) {
      (void)app_->state.cancel_active_download();
      (void)QTest::qWaitFor([] { return !app_->state.active_download_id(); }, kGuardMs);
    }
    delete app_;
    delete server_;
    delete server_dir_;
    delete runtime_;
    delete env_;
  }

  void SetUp() override {
    // Every case starts on an idle download screen.
    ASSERT_TRUE(QTest::qWaitFor([] { return !app_->state.active_download_id(); }, kGuardMs));
    QApplication::processEvents();
    model().on_download_another();
    model().on_close_log();
    fs::remove_all(env_->home() / "Downloads");
    QApplication::processEvents();
  }

  static page::PageModel& model() { return *app_->model; }
  static std::string url(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}/{}", port_, path);
  }
  static DownloadScreen& screen() { return *app_->window->download_screen(); }
  static QLineEdit& link() { return *screen().link_field(); }
  static QPushButton& button() { return *screen().main_button(); }
  static bool on_log_screen() {
    return app_->window->screens()->currentIndex() == 1 && app_->window->log_screen()->isVisible();
  }
  // Types the link as a user would and presses the button.
  static void start(const std::string& link_text) {
    link().clear();
    QTest::keyClicks(&link(), QString::fromStdString(link_text));
    QTest::mouseClick(&button(), Qt::LeftButton);
  }
  template <typename T>
  static T* visible(const char* name) {
    T* widget = app_->window->findChild<T*>(QString::fromLatin1(name));
    return widget != nullptr && widget->isVisible() ? widget : nullptr;
  }
  static QString label_text(const char* name) {
    const auto* label = visible<QLabel>(name);
    return label != nullptr ? label->text() : QString();
  }

  static inline kadr_test::CleanEnvironment* env_ = nullptr;
  static inline ScopedEnv* runtime_ = nullptr;
  static inline kadr_test::TempDir* server_dir_ = nullptr;
  static inline download::Child* server_ = nullptr;
  static inline int port_ = 0;
  static inline Application* app_ = nullptr;
  friend MainWindow* ShellTest_app();
};

MainWindow* ShellTest_app() { return ShellTest::app_->window.get(); }

// The window opens maximized; shown normally its page is 720 × 420, and it never shrinks below
// 560 × 360. Catches: a window that opens small, another normal size, a minimum that lets the card
// and the link row be cut off, and a desktop file name other than the application's identifier
// (the desktop would then tie neither notices nor launcher progress to it).
TEST_F(ShellTest, TheWindowOpensMaximizedAt720By420WhenNotAndNeverBelow560By360) {
  MainWindow& window = *app_->window;
  EXPECT_EQ(window.windowTitle(), "Кадрон");
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_TRUE(window.isMaximized());
  EXPECT_EQ(QApplication::desktopFileName(), identity::kIdentifier);

  // A second window as start-up makes it, shown without maximizing.
  auto other = build_application();
  ASSERT_TRUE(other.has_value());
  MainWindow& normal = *(*other)->window;
  normal.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&normal));
  const int menu = normal.menuBar()->isNativeMenuBar() ? 0 : normal.menuBar()->height();
  EXPECT_EQ(normal.centralWidget()->size(), QSize(720, 420));
  normal.resize(100, 100);
  EXPECT_EQ(normal.size(), QSize(560, 360 + menu));
  EXPECT_EQ(normal.centralWidget()->size(), QSize(560, 360));
  normal.close();
}

// The link row stands in one line from 48rem (768 logical pixels) of page width, stacked below.
// Catches: a switch one pixel off or measured on the window rather than the page, and a row that
// never stacks (the button pushed out of a narrow window).
TEST_F(ShellTest, TheLinkRowStandsInOneLineFrom768Pixels) {
  MainWindow& window = *app_->window;
  window.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, kGuardMs));
  struct Case {
    int width;
    bool one_line;
  };
  for (const Case c : {Case{560, false}, Case{767, false}, Case{768, true}, Case{1200, true}}) {
    window.resize(c.width, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.centralWidget()->width() == c.width; }, kGuardMs));
    // Laid out again after the resize has settled.
    const auto side_by_side = [] {
      const QRect field = link().geometry();
      const QRect pressed = button().geometry();
      return field.top() == pressed.top() && pressed.left() > field.right();
    };
    // Ten seconds: a loaded machine may take long to lay out; a broken switch never does it.
    (void)QTest::qWaitFor([&] { return side_by_side() == c.one_line; }, 10'000);
    EXPECT_EQ(side_by_side(), c.one_line) << c.width;
  }
  window.showMaximized();
}

// Catches: a control a screen reader announces without its Russian name or with another one, a
// progress bar that has no value to read, a log area that can be typed into, and two controls of
// one screen with the same name (a screen reader could not tell them apart).
TEST_F(ShellTest, EveryControlHasItsRussianAccessibleName) {
  EXPECT_EQ(link().accessibleName(), "Укажите ссылку на видео");
  EXPECT_EQ(link().placeholderText(), "Укажите ссылку на видео");
  EXPECT_EQ(button().text(), "Скачать");
  auto* log_area = app_->window->log_screen()->text_area();
  EXPECT_EQ(log_area->accessibleName(), "Лог");
  EXPECT_TRUE(log_area->isReadOnly());
  auto* close = app_->window->findChild<QAbstractButton*>("close-log");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->accessibleName(), "Закрыть лог");
  EXPECT_EQ(close->toolTip(), "Закрыть лог");
  auto* bar = app_->window->findChild<ProgressTrack*>("progress-bar");
  ASSERT_NE(bar, nullptr);
  QAccessibleInterface* bar_access = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(bar_access, nullptr);
  EXPECT_EQ(bar_access->role(), QAccessible::ProgressBar);
  EXPECT_NE(bar_access->valueInterface(), nullptr);

  // No two controls of a screen share a name.
  for (QWidget* screen : {static_cast<QWidget*>(&this->screen()),
                          static_cast<QWidget*>(app_->window->log_screen())}) {
    QStringList names;
    for (QWidget* control : screen->findChildren<QWidget*>()) {
      if (!control->focusPolicy()) continue;
      const QString name = control->accessibleName().isEmpty()
                               ? QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name)
                               : control->accessibleName();
      if (name.isEmpty()) continue;
      EXPECT_FALSE(names.contains(name)) << name.toStdString();
      names << name;
    }
  }
}

// Catches: a button enabled for a blank link, Enter that starts a download of nothing or ignores
// a link, and a field that trims or drops what was typed once the download has started.
TEST_F(ShellTest, TheButtonWantsALinkAndEnterActsAsTheButton) {
  link().clear();
  EXPECT_FALSE(button().isEnabled());
  QTest::keyClicks(&link(), "   ");
  EXPECT_FALSE(button().isEnabled()) << "spaces are no link";
  QTest::keyClick(&link(), Qt::Key_Return);
  EXPECT_FALSE(app_->state.active_download_id()) << "Enter on no link starts nothing";
  EXPECT_EQ(label_text("result-status"), "Вставьте ссылку, чтобы начать загрузку");

  link().clear();
  QTest::keyClicks(&link(), QString::fromStdString(url("missing.mp4")) + "  ");
  EXPECT_TRUE(button().isEnabled());
  QTest::keyClick(&link(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("error") != nullptr; }, kGuardMs));
  EXPECT_EQ(link().text(), QString::fromStdString(url("missing.mp4")) + "  ")
      << "the field keeps what was typed";
}

// Catches: a field left editable or emptied while the download runs, a button that does not turn
// into "Отмена", a bar or labels that never move, a saved path that is not the whole path of the file
// written (or not its accessible name), and "Скачать другое видео" that keeps the old link.
TEST_F(ShellTest, ADownloadShowsProgressThenTheSavedFile) {
  start(url("window-clip.mp4"));
  // Running: the field is disabled but keeps the link, the button cancels, the bar moves.
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QWidget>("progress-panel") != nullptr; }, kGuardMs));
  EXPECT_FALSE(link().isEnabled());
  EXPECT_EQ(link().text(), QString::fromStdString(url("window-clip.mp4")));
  EXPECT_EQ(button().text(), "Отмена");
  EXPECT_TRUE(button().isEnabled());
  EXPECT_EQ(visible<QWidget>("result-panel"), nullptr);
  auto* bar = app_->window->findChild<ProgressTrack*>("progress-bar");
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->percent() > 0 && bar->percent() < 100; }, kGuardMs));
  EXPECT_TRUE(label_text("percent").endsWith('%')) << label_text("percent").toStdString();
  EXPECT_TRUE(QTest::qWaitFor([] { return label_text("speed").startsWith("Скорость: "); }, kGuardMs));

  // Saved: the link row is gone, the path is there to click.
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<PathLink>("saved-path") != nullptr; }, kGuardMs));
  const QString saved = QString::fromStdString((env_->home() / "Downloads/window-clip.mp4").native());
  EXPECT_EQ(visible<PathLink>("saved-path")->text(), saved);
  EXPECT_EQ(visible<PathLink>("saved-path")->accessibleName(), saved);
  EXPECT_EQ(visible<QWidget>("progress-panel"), nullptr);
  EXPECT_FALSE(link().isVisible());
  EXPECT_EQ(fs::file_size(saved.toStdString()), 3u * 1024 * 1024);

  // "Скачать другое видео" brings back an empty link row.
  QTest::mouseClick(visible<QPushButton>("download-another"), Qt::LeftButton);
  EXPECT_TRUE(link().isVisible());
  EXPECT_TRUE(link().text().isEmpty());
  EXPECT_EQ(label_text("result-status"), "Вставьте ссылку, чтобы начать загрузку");
}

// Catches: a failure shown as a success or without the downloader's explained text, and a form
// left disabled after it.
TEST_F(ShellTest, AFailureShowsItsStatusAndText) {
  start(url("forbidden.mp4"));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("error") != nullptr; }, kGuardMs));
  EXPECT_EQ(label_text("result-status"), "Ошибка при загрузке");
  EXPECT_TRUE(label_text("error").startsWith("Сервер отказал в доступе (HTTP 403)."))
      << label_text("error").toStdString();
  EXPECT_TRUE(link().isEnabled());
  EXPECT_EQ(button().text(), "Скачать");
}

// Catches: a click on "Отмена" that never reaches the download, a cancel shown as an error, and a
// form left disabled after it.
TEST_F(ShellTest, CancelStopsTheDownload) {
  start(url("cancel-clip.mp4"));
  auto* bar = app_->window->findChild<ProgressTrack*>("progress-bar");
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->percent() > 0; }, kGuardMs));
  QTest::mouseClick(&button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([] { return label_text("result-status") == "Отменено"; }, kGuardMs));
  EXPECT_EQ(visible<QLabel>("error"), nullptr);
  EXPECT_EQ(button().text(), "Скачать");
  EXPECT_TRUE(link().isEnabled());
}

// The log screen from the menu while a download runs; closing it leaves the download alone.
// Catches: arriving lines that move the view (the reader loses his place), a copy that drops, adds or
// reorders lines or ends with a newline, a close that stops the download, and a button for the log
// file before there is one.
TEST_F(ShellTest, TheLogScreenFromTheMenuCopyAndClose) {
  QAction* open_log = app_->window->findChild<QAction*>("open-log");
  ASSERT_NE(open_log, nullptr);
  EXPECT_EQ(open_log->text(), "Открыть лог");
  open_log->trigger();
  ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  EXPECT_TRUE(area->toPlainText().isEmpty());
  EXPECT_EQ(area->placeholderText(), "Лог пока пуст");
  EXPECT_FALSE(visible<QPushButton>("copy-log")->isEnabled());
  EXPECT_EQ(visible<QPushButton>("open-log-file"), nullptr) << "no log file yet";

  model().on_close_log();
  // The smallest window, so that the lines overflow the area and there is a view to move.
  MainWindow& window = *app_->window;
  window.showNormal();
  window.resize(window.minimumSize());
  // A page that talks: more lines than the smallest window shows, whatever the downloader says.
  start(url("chatty/30/log-clip.mp4"));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QWidget>("progress-panel") != nullptr; }, kGuardMs));
  open_log->trigger();
  ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QPushButton>("open-log-file") != nullptr; }, kGuardMs));
  // Lines arrive while the screen is open, without moving the view.
  QScrollBar* scroll = area->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->maximum() > 0; }, kGuardMs));
  scroll->setValue(0);
  const int lines_before = area->blockCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return area->toPlainText().contains("[result] "); }, kGuardMs));
  ASSERT_GT(area->blockCount(), lines_before) << "no line arrived while the screen was open";
  EXPECT_EQ(scroll->value(), 0);
  window.showMaximized();

  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(visible<QPushButton>("copy-log"), Qt::LeftButton);
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied.toStdString(), model().state().log_lines.text()) << "every line, exactly";
  EXPECT_FALSE(copied.endsWith('\n'));
  EXPECT_TRUE(copied.startsWith("[stdout] [bootstrap] ")) << copied.left(80).toStdString();
  EXPECT_EQ(area->toPlainText(), copied);

  QTest::mouseClick(app_->window->findChild<QAbstractButton*>("close-log"), Qt::LeftButton);
  EXPECT_FALSE(on_log_screen());
  EXPECT_NE(visible<PathLink>("saved-path"), nullptr) << "the download went on to the end";
}

// The utility that shows a file in the file manager: D-Bus's on Linux (xdg-open only when it
// fails), Finder's `open` on macOS.
#if defined(__APPLE__)
constexpr char kFileManagerUtility[] = "open";
#else
constexpr char kFileManagerUtility[] = "gdbus";
#endif

// The file's status read on the window's thread would freeze the window on a stalled network
// mount. Every status read of one watched path is noted here with the thread that made it: with
// the GNU C library, this definition stands before the library's for every caller in the process.
struct StatusWatch {
  std::mutex mutex;
  std::string path;
  std::thread::id window_thread;
  int reads = 0;
  int reads_on_window_thread = 0;
};
StatusWatch& status_watch() {
  static StatusWatch watch;
  return watch;
}

}  // namespace
}  // namespace kadr::shell

#if defined(__GLIBC__)
extern "C" int stat(const char* __restrict path, struct stat* __restrict status) noexcept {
  auto& watch = kadr::shell::status_watch();
  {
    const std::lock_guard lock(watch.mutex);
    if (!watch.path.empty() && watch.path == path) {
      ++watch.reads;
      if (std::this_thread::get_id() == watch.window_thread) ++watch.reads_on_window_thread;
    }
  }
  return ::fstatat(AT_FDCWD, path, status, 0);
}
#endif

namespace kadr::shell {
namespace {

// A click on the saved path asks the file manager through the real command path, while the
// utility is held back: an event posted after the click reaches the window before the utility
// answers, and the file's status is read off the window's thread. Catches the reveal, or only its
// file check, run on the window's thread (the window would stand still for as long as the utility
// or a stalled mount takes; here the click would return only once the utility's time limit had
// ended it).
TEST_F(ShellTest, ClickingTheSavedPathRevealsItWithoutHoldingTheWindow) {
  start(url("reveal-clip.mp4"));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<PathLink>("saved-path") != nullptr; }, kGuardMs));
  const fs::path saved = env_->home() / "Downloads/reveal-clip.mp4";

  // The file manager's utility notes its id and arguments, then waits until it is released; the
  // only folder on PATH is the fakes', so there is no other utility to fall back to.
  const fs::path pid_file = env_->tmp() / "utility.pid";
  const fs::path args_file = env_->tmp() / "utility.args";
  const fs::path release = env_->tmp() / "utility.release";
  fs::remove(pid_file);
  fs::remove(release);
  kadr_test::FakePrograms utilities(kadr_test::FakePrograms::Search::Only);
  utilities.add(kFileManagerUtility, fmt::format("#!/bin/sh\n"
                                     "printf '%s\\n' \"$@\" > '{1}'\n"
                                     "echo $$ > '{0}'\n"
                                     "while [ ! -e '{2}' ]; do /bin/sleep 0.02; done\n"
                                     "exit 1\n",
                                     pid_file.native(), args_file.native(), release.native()));
  {
    const std::lock_guard lock(status_watch().mutex);
    status_watch().path = saved.native();
    status_watch().window_thread = std::this_thread::get_id();
  }

  QTest::mouseClick(visible<PathLink>("saved-path"), Qt::LeftButton);
  bool handled = false;
  bool answered_before = true;
  QMetaObject::invokeMethod(
      app_->window.get(),
      [&] {
        handled = true;
        const int utility = kadr_test::wait_for_number(pid_file, std::chrono::milliseconds(0));
        answered_before = visible<QLabel>("error") != nullptr ||
                          (utility > 0 && kadr_test::process_ended(utility));
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return handled; }, kGuardMs));
  EXPECT_FALSE(answered_before) << "the click held the window until the utility had answered";

  // The utility was asked for the file, and its answer still comes back: it fails, and that
  // shows as the error line (on Linux there is no xdg-open to open the folder instead).
  const pid_t utility = kadr_test::wait_for_number(pid_file);
  ASSERT_GT(utility, 0) << "the file manager was not asked";
  kadr_test::write_file(release, "");
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("error") != nullptr; }, kGuardMs));
  const std::string asked = kadr_test::read_file(args_file);
#if defined(__APPLE__)
  EXPECT_EQ(label_text("error"), "Файловый менеджер завершился с кодом 1");
  EXPECT_EQ(asked, "-R\n" + saved.native() + "\n");
#else
  EXPECT_TRUE(label_text("error").startsWith("Не удалось открыть файловый менеджер: "))
      << label_text("error").toStdString();
  EXPECT_NE(asked.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << asked;
  EXPECT_NE(asked.find("/Downloads/reveal-clip.mp4']"), std::string::npos) << asked;

  // Without the file manager service, xdg-open opens the folder; when it fails, that shows too.
  utilities.add("xdg-open", "#!/bin/sh\nexit 4\n");
  QTest::mouseClick(visible<PathLink>("saved-path"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [] { return label_text("error") == "Файловый менеджер завершился с кодом 4"; }, kGuardMs))
      << label_text("error").toStdString();
#endif

  const std::lock_guard lock(status_watch().mutex);
#if defined(__GLIBC__)
  EXPECT_GE(status_watch().reads, 1) << "the file's status was never read";
  EXPECT_EQ(status_watch().reads_on_window_thread, 0)
      << "the file's status was read on the window's thread";
#endif
  status_watch().path.clear();
}

// What a drop on the window does: the link field takes the link whole, as if typed, only while
// nothing runs on the download screen.
bool drop_on_window(QMimeData* data) {
  MainWindow& window = *ShellTest_app();
  const QPoint at = window.rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  return drop.isAccepted();
}

// Catches: a drop appended to what was typed, the second link of a list or the second line of a
// text taken, a drop that the page does not see as typed (the button stays disabled), and a drop
// taken on the log screen or while a download runs (it would replace the running download's link).
TEST_F(ShellTest, ALinkDroppedOnTheWindowFillsTheLinkField) {
  struct Case {
    const char* what;
    std::function<void(QMimeData&)> fill;
    QString expected;
  };
  const Case cases[] = {
      {"a URI list from a browser",
       [](QMimeData& data) {
         data.setUrls({QUrl("https://video.example/watch?v=1"), QUrl("https://video.example/2")});
       },
       "https://video.example/watch?v=1"},
      {"plain text of several lines",
       [](QMimeData& data) { data.setText("  https://video.example/3 \r\nsecond line"); },
       "  https://video.example/3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link().setText("typed before");
    QMimeData data;
    c.fill(data);
    EXPECT_TRUE(drop_on_window(&data));
    EXPECT_EQ(link().text(), c.expected) << "the whole text replaced";
    EXPECT_EQ(QString::fromStdString(model().state().url), c.expected) << "as if typed";
    EXPECT_TRUE(button().isEnabled());
  }

  // Nothing on the log screen, nothing while a download runs.
  QMimeData data;
  data.setUrls({QUrl("https://video.example/dropped")});
  link().setText("kept");
  model().open_log();
  EXPECT_FALSE(drop_on_window(&data));
  model().on_close_log();
  EXPECT_EQ(link().text(), "kept");
  start(url("drop-clip.mp4"));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QWidget>("progress-panel") != nullptr; }, kGuardMs));
  EXPECT_FALSE(drop_on_window(&data));
  EXPECT_EQ(link().text(), QString::fromStdString(url("drop-clip.mp4")));
  QTest::mouseClick(&button(), Qt::LeftButton);  // cancel
}

}  // namespace

}  // namespace kadr::shell

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
