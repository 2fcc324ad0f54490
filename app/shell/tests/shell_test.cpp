// The real window, host, core and downloader in one process, offscreen: what a user sees and does
// on both screens, against a loopback server.
#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionSlider>
#include <QTest>
#include <QPainter>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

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
#include "host/download_payload.hpp"
#include "host/texts.hpp"
#include "kadr_test/clean_environment.hpp"
#include "kadr_test/fake_programs.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"
#include "kadron/identity.hpp"
#include "look.hpp"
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
    // The window has the keyboard again, whatever another window of a case took.
    app_->window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app_->window.get()));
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

// Counts the layout requests the whole application handles while it lives.
class LayoutRequests : public QObject {
 public:
  LayoutRequests() { QApplication::instance()->installEventFilter(this); }
  ~LayoutRequests() override { QApplication::instance()->removeEventFilter(this); }
  LayoutRequests(const LayoutRequests&) = delete;
  LayoutRequests& operator=(const LayoutRequests&) = delete;
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    return QObject::eventFilter(watched, event);
  }
};

// Waits until the layout has settled: a stretch of 200 ms in which no layout request is made, the
// posted ones handled at its end. False when requests still come at the guard's end (a layout that
// never settles).
bool layout_settles() {
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    LayoutRequests requests;
    QTest::qWait(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (requests.count == 0) return true;
    if (waited.elapsed() > kGuardMs) return false;
  }
}

// The page of the screen shown now: the scroll area, the page in it and its card.
struct Page {
  QScrollArea* scroll;
  PageFrame* frame;
  QWidget* card;
};
Page current_page(MainWindow& window) {
  auto* scroll = qobject_cast<QScrollArea*>(window.screens()->currentWidget());
  auto* frame = scroll != nullptr ? qobject_cast<PageFrame*>(scroll->widget()) : nullptr;
  return {scroll, frame, frame != nullptr ? frame->card() : nullptr};
}

// A download as the host reports it, straight to the page: started, its log lines, then failed
// with `message`.
void fail_with(page::PageModel& model, const std::vector<std::string>& lines, const std::string& message) {
  static std::uint64_t next_id = 1'000'000;
  const std::uint64_t id = next_id++;
  std::vector<host::DownloadPayload> payloads{host::payload::Started{id, "/tmp/kadron-layout.log"}};
  for (const std::string& line : lines) {
    payloads.emplace_back(host::payload::Log{id, download::OutputStream::Stderr, line});
  }
  payloads.emplace_back(host::payload::Failed{id, std::string(host::texts::kFailedTitle), message});
  for (const auto& payload : payloads) model.handle_download_payload(host::serialize_payload(payload));
}

// A download as the host reports it, straight to the page: started with `lines` log lines, then
// saved to `path`.
void save_to(page::PageModel& model, int lines, const std::string& path) {
  static std::uint64_t next_id = 2'000'000;
  const std::uint64_t id = next_id++;
  std::vector<host::DownloadPayload> payloads{host::payload::Started{id, "/tmp/kadron-layout.log"},
                                              host::payload::Progress{id, 42, 30, 2e6}};
  for (int index = 0; index < lines; ++index) {
    payloads.emplace_back(host::payload::Log{id, download::OutputStream::Stdout, fmt::format("[download] line {}", index)});
  }
  payloads.emplace_back(host::payload::Completed{id, std::string(host::texts::kCompleted), path});
  for (const auto& payload : payloads) model.handle_download_payload(host::serialize_payload(payload));
}

// A word of `length` letters without a break, "aaa…z" so that its end shows.
std::string long_word(std::size_t length) { return std::string(length - 1, 'a') + "z"; }

// A failure, a log or a link holding a word wider than its panel (120, 250 and 4,000 letters), at
// the smallest width and at 1280 pixels. Catches: a word that cannot break, so that the card grows
// past its panel or its maximum width, the page that scrolls sideways, the window that changes
// its size, and a layout that never settles (the page's margins and the card's width feeding each
// other widened the page on every pass, endlessly).
TEST_F(ShellTest, ALongWordBreaksAndThePageKeepsItsWidth) {
  MainWindow& window = *app_->window;
  window.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, kGuardMs));
  enum class Place { FailureText, Log, LinkField, SavedPath };
  struct Case {
    int width, height;
    std::size_t letters;
    Place place;
  };
  std::vector<Case> cases;
  for (const QSize size : {QSize(560, 360), QSize(1280, 800)}) {
    for (const std::size_t letters : {120u, 250u, 4000u}) {
      for (const Place place : {Place::FailureText, Place::Log, Place::LinkField, Place::SavedPath}) {
        cases.push_back({size.width(), size.height(), letters, place});
      }
    }
  }
  for (const Case& c : cases) {
    const char* place_name = c.place == Place::FailureText ? "failure text"
                             : c.place == Place::Log       ? "log"
                             : c.place == Place::LinkField ? "link field"
                                                           : "saved path";
    SCOPED_TRACE(fmt::format("{} × {}, {} letters in the {}", c.width, c.height, c.letters, place_name));
    model().on_download_another();
    model().on_close_log();
    window.resize(c.width, c.height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.centralWidget()->width() == c.width; }, kGuardMs));
    const QSize window_size = window.size();
    const std::string word = long_word(c.letters);
    const std::string typed = "http://127.0.0.1:1/" + word;
    switch (c.place) {
      case Place::FailureText:
        fail_with(model(), {}, "Подробности yt-dlp:\nERROR: [generic] " + word + ": Unable to download webpage");
        break;
      case Place::Log:
        fail_with(model(), {"[debug] " + word, "[download] " + word + " " + word}, "Ошибка.");
        model().open_log();
        break;
      case Place::LinkField:
        // Typed, then fetched: the real downloader's failure repeats the link.
        link().setText(QString::fromStdString(typed));
        break;
      case Place::SavedPath:
        save_to(model(), 0, "/tmp/" + word + ".mp4");
        break;
    }
    QApplication::processEvents();
    // Soon after the text appears, nothing is left to lay out: no request in a quiet stretch.
    EXPECT_TRUE(layout_settles()) << "the layout has not settled";

    EXPECT_EQ(window.size(), window_size) << "the window changed its size";
    const Page page = current_page(window);
    ASSERT_NE(page.card, nullptr);
    const int viewport = page.scroll->viewport()->width();
    EXPECT_EQ(page.scroll->horizontalScrollBar()->maximum(), 0) << "the page scrolls sideways";
    EXPECT_EQ(page.frame->width(), viewport);
    const int most = c.place == Place::Log ? rem(64) : rem(48);
    const int card_width = std::min(most, viewport - 2 * rem(1.5));
    EXPECT_EQ(page.card->width(), card_width) << "the card is not as wide as its column";
    EXPECT_EQ(page.card->x(), (viewport - card_width) / 2) << "the card is not centred";
    for (QWidget* inside : page.card->findChildren<QWidget*>()) {
      if (!inside->isVisible()) continue;
      const QRect in_card(inside->mapTo(page.card, QPoint(0, 0)), inside->size());
      EXPECT_TRUE(page.card->rect().contains(in_card))
          << inside->objectName().toStdString() << " stands out of the card";
    }

    if (c.place == Place::FailureText) {
      auto* error = visible<PageLabel>("error");
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(error->text().contains(QString::fromStdString(word))) << "the word is shown whole";
      // The word broke into lines no wider than the label, all of them shown.
      const int lines = error->line_count(error->width());
      EXPECT_GE(lines, 3 + static_cast<int>(QFontMetrics(error->font()).horizontalAdvance(
                                                QString::fromStdString(word)) / error->width()));
      EXPECT_EQ(error->height(), lines * rem(1)) << "lines cut off";
    }
    if (c.place == Place::Log) {
      ASSERT_TRUE(on_log_screen());
      QPlainTextEdit* area = app_->window->log_screen()->text_area();
      EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "the log scrolls sideways";
      EXPECT_TRUE(area->toPlainText().contains(QString::fromStdString(word)));
      // Each line broke within the area's width.
      for (QTextBlock block = area->document()->firstBlock(); block.isValid(); block = block.next()) {
        QTextLayout* layout = block.layout();
        for (int index = 0; layout != nullptr && index < layout->lineCount(); ++index) {
          EXPECT_LE(layout->lineAt(index).naturalTextWidth(), area->viewport()->width());
        }
      }
    }
    if (c.place == Place::SavedPath) {
      // One line, cut with an ellipsis; the whole path is still its name.
      auto* saved = visible<PathLink>("saved-path");
      ASSERT_NE(saved, nullptr);
      EXPECT_EQ(saved->height(), rem(1.25));
      EXPECT_EQ(saved->accessibleName(), QString::fromStdString("/tmp/" + word + ".mp4"));
      EXPECT_LE(saved->width(), page.card->width() - 2 * rem(2));
    }
    if (c.place == Place::LinkField) {
      EXPECT_EQ(link().text().size(), static_cast<qsizetype>(typed.size()));
      QTest::mouseClick(&button(), Qt::LeftButton);
      ASSERT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("error") != nullptr; }, kGuardMs));
      EXPECT_TRUE(layout_settles()) << "the layout has not settled after the failure";
      EXPECT_EQ(window.size(), window_size);
      EXPECT_EQ(page.scroll->horizontalScrollBar()->maximum(), 0);
      EXPECT_EQ(page.card->width(), std::min(most, page.scroll->viewport()->width() - 2 * rem(1.5)));
    }
  }
  model().on_download_another();
  model().on_close_log();
  window.showMaximized();
}

// The log area is at least 20rem high and at most the window's height less 16rem, grows with its
// lines between the two and scrolls inside past that, following the window's height. Catches: an
// area of one height whatever its text or the window (it was always 320 pixels), one that grows
// past the window, and one that scrolls while its text would fit.
TEST_F(ShellTest, TheLogAreaGrowsWithItsTextBetween20remAndTheWindowLess16rem) {
  MainWindow& window = *app_->window;
  window.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, kGuardMs));
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  // Border and padding (1px and 1rem) on either side, and the lines 1.5rem apart.
  const auto text_height = [](int lines) { return 2 * (1 + rem(1)) + lines * rem(1.5); };
  struct Case {
    int window_height;
    int lines;  // log lines sent, before the result line
  };
  for (const Case c : {Case{800, 0}, Case{800, 5}, Case{800, 12}, Case{800, 19}, Case{800, 40},
                       Case{1000, 19}, Case{1000, 40}, Case{1000, 200}, Case{360, 5}, Case{360, 40}}) {
    SCOPED_TRACE(fmt::format("{} lines in a window {} high", c.lines, c.window_height));
    model().on_download_another();
    window.resize(1280, c.window_height);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.height() == std::max(c.window_height, window.minimumHeight()); }, kGuardMs));
    if (c.lines > 0) save_to(model(), c.lines, "/tmp/kadron-layout.mp4");
    model().open_log();
    ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
    const int page_height = window.centralWidget()->height();
    const int least = rem(20);
    const int most = std::max(least, page_height - rem(16));
    const int lines = area->document()->isEmpty() ? 1 : area->blockCount();
    const int wanted = std::clamp(text_height(lines), least, most);
    // Laid out within a moment; a broken area never gets there.
    (void)QTest::qWaitFor([&] { return area->height() == wanted; }, 5'000);
    EXPECT_EQ(area->height(), wanted) << lines << " lines, page " << page_height;
    if (text_height(lines) <= most) {
      EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the text fits but scrolls";
    } else {
      EXPECT_GT(area->verticalScrollBar()->maximum(), 0) << "the text does not fit and cannot scroll";
    }
    // The card holds it within the window, when the window is high enough for both.
    const Page page = current_page(window);
    if (page_height - rem(16) >= least) {
      EXPECT_EQ(page.scroll->verticalScrollBar()->maximum(), 0) << "the page scrolls";
    }
  }
  model().on_download_another();
  model().on_close_log();
  window.showMaximized();
}

// The first row of ink of each text line drawn in `widget`, between `left` and `right`, in the
// widget's own (logical) pixels whatever the scale it is drawn at. Ink is what is clearly lighter
// than the widget's top left corner.
std::vector<double> ink_rows(QWidget* widget, int left, int right) {
  const QImage image = widget->grab().toImage();
  const double scale = image.devicePixelRatio();
  left = static_cast<int>(left * scale);
  right = static_cast<int>(std::ceil(right * scale));
  const QColor background = image.pixelColor(0, 0);
  std::vector<double> starts;
  bool in_line = false;
  for (int y = 0; y < image.height(); ++y) {
    bool ink = false;
    for (int x = left; x < right && x < image.width() && !ink; ++x) {
      ink = image.pixelColor(x, y).lightness() > background.lightness() + 80;
    }
    if (ink && !in_line) starts.push_back(y / scale);
    in_line = ink;
  }
  return starts;
}

// The page's line heights: text of 0.75rem, 0.875rem and 1.875rem stands 1rem, 1.25rem and
// 2.25rem apart, log lines 1.5rem; the link field is its 1.25rem line with 0.75rem of padding
// above and below inside its border (46 pixels), the main button the same without a border (44),
// "Скачать другое видео" its line, 0.625rem of padding and border (42). Catches: heights taken from
// the font's own line spacing (the field and button were 42 pixels, the log's lines 17 apart).
TEST_F(ShellTest, TextsStandAtThePagesLineHeights) {
  MainWindow& window = *app_->window;
  SCOPED_TRACE(fmt::format("drawn at {} device pixels a pixel", window.devicePixelRatio()));
  const QByteArray variant = qgetenv("KADR_SHELL_TEST_VARIANT");
  if (variant == "scaled") {
    EXPECT_EQ(window.devicePixelRatio(), 2.0);
  }
  if (variant == "serif") {
    EXPECT_EQ(QFontInfo(mono_font(rem(0.75))).family(), "DejaVu Serif") << "the font switched";
  }
  window.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, kGuardMs));
  const auto label_height = [](const char* name) {
    auto* label = visible<QWidget>(name);
    return label != nullptr ? label->height() : -1;
  };
  for (const int width : {560, 1280}) {
    SCOPED_TRACE(width);
    model().on_download_another();
    window.resize(width, 800);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.centralWidget()->width() == width; }, kGuardMs));
    link().setText("https://video.example/watch");
    const bool wide = width >= 768;
    // Laid out within a moment; a wrong height never comes.
    (void)QTest::qWaitFor([&] { return (link().y() == button().y()) == wide && button().height() == (wide ? 46 : 44); },
                          5'000);
    EXPECT_EQ(label_height("heading"), rem(2.25));
    EXPECT_EQ(label_height("subtitle"), rem(1.25));
    EXPECT_EQ(label_height("result-status"), rem(1.25));
    EXPECT_EQ(link().height(), 46);
    // Side by side the two stand equally high.
    EXPECT_EQ(button().height(), wide ? 46 : 44);
    EXPECT_EQ(visible<QWidget>("heading")->y() + rem(2.25) + rem(0.5), visible<QWidget>("subtitle")->y());
  }
  // A download's figures, then the saved file.
  static std::uint64_t id = 3'000'000;
  ++id;
  model().handle_download_payload(host::serialize_payload(host::payload::Started{id, "/tmp/kadron-layout.log"}));
  model().handle_download_payload(host::serialize_payload(host::payload::Progress{id, 42, 30, 2e6}));
  ASSERT_NE(visible<QWidget>("speed"), nullptr);
  EXPECT_EQ(label_height("percent"), rem(1.25));
  EXPECT_EQ(label_height("remaining"), rem(1.25));
  EXPECT_EQ(label_height("speed"), rem(1));
  model().handle_download_payload(host::serialize_payload(
      host::payload::Completed{id, std::string(host::texts::kCompleted), "/tmp/kadron-layout.mp4"}));
  ASSERT_NE(visible<QWidget>("saved-path"), nullptr);
  EXPECT_EQ(label_height("saved-label"), rem(1.25));
  EXPECT_EQ(label_height("saved-path"), rem(1.25));
  EXPECT_EQ(label_height("download-another"), 42);

  // The log: every line, and every wrapped part of a line, 1.5rem below the one before, where the
  // area places it and as drawn. Every line and every wrapped part begins with "[", so the ink of
  // the first character's column starts at the same height in each line whatever the font: a
  // measure of the rows that does not depend on the glyphs (the first ink of "[d" and "[[" differs
  // from font to font).
  model().on_download_another();
  fail_with(model(), {"[download] one", "[download] two", "[download] " + std::string(400, '['), "[download] four"},
            "Ошибка.");
  model().open_log();
  ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  ASSERT_TRUE(QTest::qWaitFor([&] { return area->blockCount() == 5; }, kGuardMs));
  QApplication::processEvents();
  QTextDocument* document = area->document();
  std::vector<double> placed;  // the middle of each line, from the top of the text
  double block_top = 0;
  for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
    const QTextLayout* lines = block.layout();
    for (int index = 0; index < lines->lineCount(); ++index) {
      const QTextLine line = lines->lineAt(index);
      placed.push_back(block_top + line.y() + line.height() / 2);
    }
    block_top += document->documentLayout()->blockBoundingRect(block).height();
  }
  ASSERT_GE(placed.size(), 6u) << "the long line wraps";
  for (std::size_t index = 0; index < placed.size(); ++index) {
    EXPECT_NEAR(placed[index], static_cast<double>(index) * rem(1.5) + rem(0.75), 0.5) << "line " << index << " placed";
  }
  const int margin = static_cast<int>(document->documentMargin());
  const int bracket = QFontMetrics(area->font()).horizontalAdvance(QLatin1Char('['));
  const std::vector<double> rows = ink_rows(area->viewport(), margin, margin + bracket);
  ASSERT_EQ(rows.size(), placed.size()) << "one run of ink a line";
  for (std::size_t index = 1; index < rows.size(); ++index) {
    EXPECT_EQ(rows[index] - rows[index - 1], rem(1.5)) << "row " << index << " drawn";
  }
  // The first line begins 1rem inside the area's border (the viewport's place and the document's
  // margin), its text in the middle of its 1.5rem.
  const QPoint text_origin = area->viewport()->geometry().topLeft() +
                             QPoint(1, 1) * static_cast<int>(document->documentMargin());
  EXPECT_EQ(text_origin, QPoint(1 + rem(1), 1 + rem(1)));
  const QTextBlock first = document->firstBlock();
  EXPECT_EQ(document->documentLayout()->blockBoundingRect(first).height(), rem(1.5));
  const QTextLine line = first.layout()->lineAt(0);
  EXPECT_NEAR(line.y() + line.height() / 2, rem(0.75), 0.5);
  model().on_close_log();
  window.showMaximized();
}

// The same in a process of its own, once at twice the scale (QT_SCALE_FACTOR=2, as on a
// high-density screen: every height above, and the log's lines 1.5rem apart as drawn in device
// pixels twice as many) and once with other fonts (the system's monospaced and user-interface
// fonts both a serif face, through a fontconfig file of the test's own). Catches sizes or line
// positions taken in device pixels or rounded there, and heights or a measure that follow the
// font's own metrics or glyphs.
TEST_F(ShellTest, TextsStandAtThePagesLineHeightsAtTwiceTheScaleAndInOtherFonts) {
  if (qEnvironmentVariableIsSet("KADR_SHELL_TEST_VARIANT")) GTEST_SKIP() << "a variant already";
  const kadr_test::TempDir folder;
  const fs::path fonts = folder / "fonts.conf";
  kadr_test::write_file(fonts, R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <match target="pattern">
    <test name="family"><string>monospace</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>DejaVu Serif</string></edit>
  </match>
  <match target="pattern">
    <test name="family"><string>sans-serif</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>DejaVu Serif</string></edit>
  </match>
</fontconfig>
)");
  struct Variant {
    const char* name;
    const char* variable;
    QString value;
  };
  for (const Variant& v : {Variant{"scaled", "QT_SCALE_FACTOR", QStringLiteral("2")},
                           Variant{"serif", "FONTCONFIG_FILE", QString::fromStdString(fonts.native())}}) {
    SCOPED_TRACE(v.name);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KADR_SHELL_TEST_VARIANT"), QString::fromLatin1(v.name));
    environment.insert(QString::fromLatin1(v.variable), v.value);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ShellTest.TextsStandAtThePagesLineHeights")});
    ASSERT_TRUE(child.waitForFinished(kGuardMs));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
  }
}

// Every scroll bar in the page's palette: a dark track without arrows, a handle in the control
// border colour, and the hover border colour under the pointer. Catches: Fusion's light default
// with its arrow buttons.
TEST_F(ShellTest, ScrollBarsAreDarkWithoutArrows) {
  MainWindow& window = *app_->window;
  window.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, kGuardMs));
  window.resize(560, 360);
  // The smallest window scrolls the download page.
  const Page page = current_page(window);
  QScrollBar* bar = page.scroll->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->maximum() > 0; }, kGuardMs));
  const Colours& c = colours();
  QStyleOptionSlider option;
  option.initFrom(bar);
  option.orientation = bar->orientation();
  option.minimum = bar->minimum();
  option.maximum = bar->maximum();
  option.sliderPosition = bar->sliderPosition();
  option.sliderValue = bar->value();
  option.pageStep = bar->pageStep();
  option.singleStep = bar->singleStep();
  option.subControls = QStyle::SC_All;
  QStyle* style = bar->style();
  for (const auto arrow : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine,
                           QStyle::SC_ScrollBarFirst, QStyle::SC_ScrollBarLast}) {
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, arrow, bar).isEmpty()) << arrow;
  }
  const QRect handle = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
  ASSERT_FALSE(handle.isEmpty());
  EXPECT_EQ(bar->width(), rem(0.75));
  const QImage drawn = bar->grab().toImage();
  EXPECT_EQ(drawn.pixelColor(handle.center()).rgb(), c.control_border.rgb()) << "the handle";
  const QPoint track(handle.center().x(), handle.bottom() + 4 < bar->height() ? bar->height() - 2 : 1);
  EXPECT_EQ(drawn.pixelColor(track).rgb(), c.darkest.rgb()) << "the track";
  // Under the pointer.
  option.state |= QStyle::State_MouseOver;
  option.activeSubControls = QStyle::SC_ScrollBarSlider;
  QImage hovered(bar->size(), QImage::Format_ARGB32_Premultiplied);
  hovered.fill(Qt::transparent);
  {
    QPainter painter(&hovered);
    style->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, bar);
  }
  EXPECT_EQ(hovered.pixelColor(handle.center()).rgb(), c.hover_border.rgb()) << "the handle under the pointer";

  // The log area's scroll bar, inside its style sheet, is the same.
  save_to(model(), 60, "/tmp/kadron-layout.mp4");
  model().open_log();
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  QScrollBar* log_bar = area->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_bar->isVisible() && log_bar->maximum() > 0; }, kGuardMs));
  EXPECT_EQ(log_bar->width(), rem(0.75));
  const QImage log_drawn = log_bar->grab().toImage();
  EXPECT_EQ(log_drawn.pixelColor(log_bar->width() / 2, 6 + rem(1)).rgb(), c.control_border.rgb()) << "the handle";
  EXPECT_EQ(log_drawn.pixelColor(log_bar->width() / 2, log_bar->height() - 2).rgb(), c.darkest.rgb()) << "the track";
  model().on_download_another();
  model().on_close_log();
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
  EXPECT_EQ(bar_access->text(QAccessible::Name), "Ход загрузки");
  // The result panel speaks when it appears: an alert, named by its text.
  auto* result_panel = app_->window->findChild<QWidget*>("result-panel");
  ASSERT_NE(result_panel, nullptr);
  QAccessibleInterface* result_access = QAccessible::queryAccessibleInterface(result_panel);
  ASSERT_NE(result_access, nullptr);
  EXPECT_EQ(result_access->role(), QAccessible::AlertMessage);
  EXPECT_EQ(result_access->text(QAccessible::Name), "Вставьте ссылку, чтобы начать загрузку");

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

// Enter and the keypad's Enter press whatever button or link has the focus, as Space does, on
// both screens, as real key events to the focused control. Catches: Enter on "Отмена" that lets
// the download go on, and Enter on "Скачать другое видео", the saved path, the log's close button
// or "Скопировать лог" that does nothing.
TEST_F(ShellTest, EnterPressesTheFocusedButtonOrLink) {
  const fs::path args_file = env_->tmp() / "enter-utility.args";
  const auto press = [](QWidget* focused, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    focused->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }, kGuardMs));
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  };
  struct Key {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Key k : {Key{"Enter", Qt::Key_Return, Qt::NoModifier},
                      Key{"the keypad's Enter", Qt::Key_Enter, Qt::KeypadModifier}}) {
    SCOPED_TRACE(k.name);
    // "Отмена" during a real download.
    start(url(fmt::format("enter-{}-clip.mp4", static_cast<int>(k.key))));
    auto* bar = app_->window->findChild<ProgressTrack*>("progress-bar");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->percent() > 0; }, kGuardMs));
    press(&button(), k.key, k.modifiers);
    ASSERT_TRUE(QTest::qWaitFor([] { return label_text("result-status") == "Отменено"; }, kGuardMs))
        << "the download went on";

    // The saved path reveals the file; "Скачать другое видео" brings back the link row.
    fs::remove(args_file);
    const fs::path saved = env_->tmp() / "enter.mp4";
    kadr_test::write_file(saved, "video");
    save_to(model(), 1, saved.native());
    ASSERT_NE(visible<PathLink>("saved-path"), nullptr);
    {
      // The file manager's utility notes what it was asked and fails.
      kadr_test::FakePrograms utilities(kadr_test::FakePrograms::Search::Only);
      utilities.add(kFileManagerUtility,
                    fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nexit 1\n", args_file.native()));
      press(visible<PathLink>("saved-path"), k.key, k.modifiers);
      EXPECT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("error") != nullptr; }, kGuardMs));
    }
    EXPECT_TRUE(fs::exists(args_file)) << "not revealed";
    press(visible<QPushButton>("download-another"), k.key, k.modifiers);
    EXPECT_TRUE(link().isVisible());
    EXPECT_TRUE(link().hasFocus());

    // On the log screen: "Скопировать лог", then the close button.
    fail_with(model(), {"[download] enter"}, "Ошибка.");
    model().open_log();
    ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
    QGuiApplication::clipboard()->clear();
    press(visible<QPushButton>("copy-log"), k.key, k.modifiers);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "[stderr] [download] enter\n[error] Ошибка.");
    press(visible<QAbstractButton>("close-log"), k.key, k.modifiers);
    EXPECT_FALSE(on_log_screen());
    model().on_download_another();
  }
}

// Pasting and dropping follow one rule: the first line that is not blank, trimmed, without
// control characters or bidirectional overrides, uncut however long; a drop takes only a web
// link and replaces the field's text, a paste goes in at the cursor. Catches: a line feed pasted
// into the link (it splits the download log's header), a link cut at 32,767 characters, a drop
// appended to what was typed or not seen by the page as typed (the button stays disabled), the
// second link of a list taken, a drop of something that is not a web link, a dragged link file
// read again at every move of the pointer.
TEST_F(ShellTest, APastedOrDroppedLinkIsTheFirstLineCleanedAndWhole) {
  const QString long_link = "https://video.example/watch?v=" + QString(40'000, 'a');
  struct Case {
    const char* what;
    QString text;
    // What the empty field holds after a paste, and after a drop (empty: the drop is refused).
    QString pasted;
    QString dropped;
  };
  const Case cases[] = {
      {"several lines", "  https://video.example/3 \r\nsecond line", "https://video.example/3",
       "https://video.example/3"},
      {"blank lines first", "\n\t\nhttps://video.example/4\n", "https://video.example/4",
       "https://video.example/4"},
      {"longer than the field used to take", long_link, long_link, long_link},
      {"control characters and a bidirectional override",
       QString::fromUtf8("https://video.example/\u202e4pm.exe\x07"),
       "https://video.example/4pm.exe", "https://video.example/4pm.exe"},
      {"not a web link", "video.example/5", "video.example/5", ""},
      {"blank", " \n ", "", ""},
  };
  const auto pastes = std::vector<std::pair<const char*, std::function<void()>>>{
      {"Ctrl+V", [] { QTest::keyClick(&link(), Qt::Key_V, Qt::ControlModifier); }},
      {"the Edit menu", [] { QMetaObject::invokeMethod(&link(), "paste"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [how, paste] : pastes) {
      SCOPED_TRACE(how);
      link().clear();
      link().setFocus();
      QApplication::clipboard()->setText(c.text);
      paste();
      EXPECT_EQ(link().text(), c.pasted);
      EXPECT_EQ(QString::fromStdString(model().state().url), c.pasted) << "as if typed";
    }

    link().setText("typed before");
    QMimeData data;
    data.setText(c.text);
    EXPECT_EQ(drop_on_window(&data), !c.dropped.isEmpty());
    const QString expected = c.dropped.isEmpty() ? QStringLiteral("typed before") : c.dropped;
    EXPECT_EQ(link().text(), expected) << "the whole text replaced";
    EXPECT_EQ(QString::fromStdString(model().state().url), expected) << "as if typed";
    EXPECT_TRUE(button().isEnabled());
  }
  // A paste goes in at the cursor, in place of the selection.
  link().setText("https://video.example/?v=1&t=X");
  link().setSelection(static_cast<int>(link().text().size()) - 1, 1);
  QApplication::clipboard()->setText("42\nmore");
  QTest::keyClick(&link(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(link().text(), "https://video.example/?v=1&t=42");
  // A URI list from a browser: its first link.
  QMimeData list;
  list.setUrls({QUrl("https://video.example/watch?v=1"), QUrl("https://video.example/2")});
  EXPECT_TRUE(drop_on_window(&list));
  EXPECT_EQ(link().text(), "https://video.example/watch?v=1");
  // A link file, as a browser or the Finder saves a link: the link it holds; a file that holds
  // none, or another file, is refused.
  kadr_test::TempDir files;
  kadr_test::write_file(files / "clip.webloc",
                        "<plist version=\"1.0\"><dict><key>URL</key>"
                        "<string>https://video.example/from-webloc</string></dict></plist>");
  kadr_test::write_file(files / "clip.URL", "[InternetShortcut]\r\nURL=https://video.example/from-url\r\n");
  kadr_test::write_file(files / "empty.url", "[InternetShortcut]\n");
  kadr_test::write_file(files / "clip.mp4", "video");
  const std::pair<const char*, QString> link_files[] = {
      {"clip.webloc", "https://video.example/from-webloc"},
      {"clip.URL", "https://video.example/from-url"},
      {"empty.url", ""},
      {"clip.mp4", ""},
  };
  for (const auto& [name, expected] : link_files) {
    SCOPED_TRACE(name);
    link().setText("typed before");
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(QString::fromStdString((files / name).native()))});
    EXPECT_EQ(drop_on_window(&file), !expected.isEmpty());
    EXPECT_EQ(link().text(), expected.isEmpty() ? QStringLiteral("typed before") : expected);
  }

  // A link file is read when the drag enters, not again at each move of the pointer: the link it
  // held then still counts while the pointer moves, though the file has changed meanwhile.
  {
    MainWindow& window = *ShellTest_app();
    const QPoint at = window.rect().center();
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(QString::fromStdString((files / "clip.URL").native()))});
    QDragEnterEvent enter(at, Qt::CopyAction, &file, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    kadr_test::write_file(files / "clip.URL", "[InternetShortcut]\n");
    for (int step = 1; step <= 3; ++step) {
      QDragMoveEvent move(at + QPoint(step, step), Qt::CopyAction, &file, Qt::LeftButton,
                          Qt::NoModifier);
      QApplication::sendEvent(&window, &move);
      EXPECT_TRUE(move.isAccepted()) << "the file was read again at move " << step;
    }
    QDragLeaveEvent leave;
    QApplication::sendEvent(&window, &leave);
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


// The controls Tab reaches from `first`, in order, until it comes back to `first`.
QList<QWidget*> tab_chain(QWidget* first) {
  QList<QWidget*> chain;
  first->setFocus(Qt::TabFocusReason);
  for (QWidget* at = first; at != nullptr && !chain.contains(at); at = QApplication::focusWidget()) {
    chain << at;
    QTest::keyClick(at, Qt::Key_Tab);
  }
  return chain;
}

QStringList names_of(const QList<QWidget*>& widgets) {
  QStringList names;
  for (const QWidget* widget : widgets) names << widget->objectName();
  return names;
}

// Catches: a Tab stop where nothing shows the focus (the scroll area that holds a screen, nameless),
// a control Tab never reaches, and a stop a screen reader cannot name.
TEST_F(ShellTest, TabStopsOnlyAtControlsThatShowTheFocus) {
  link().setText("https://video.example/tab");
  const QList<QWidget*> download = tab_chain(&link());
  EXPECT_EQ(names_of(download), QStringList({"link", "main-button"}));

  model().open_log();
  ASSERT_TRUE(on_log_screen());
  const QList<QWidget*> log = tab_chain(app_->window->findChild<QWidget*>("close-log"));
  EXPECT_EQ(names_of(log), QStringList({"close-log", "log-text"})) << "the empty log: nothing to copy";
  model().on_close_log();

  for (QWidget* stop : download + log) {
    const QString name = QAccessible::queryAccessibleInterface(stop)->text(QAccessible::Name);
    EXPECT_FALSE(name.isEmpty()) << stop->objectName().toStdString();
  }
}

// Whether `widget` draws anything for its focus now: it is drawn again without the focus and
// compared (no event runs in between, so a hover's fade stands still).
bool draws_focus(QWidget* widget) {
  const QImage focused = widget->grab().toImage();
  widget->clearFocus();
  const QImage unfocused = widget->grab().toImage();
  widget->setFocus(Qt::OtherFocusReason);
  return focused != unfocused;
}

// A press on `widget` and the release away from it: the focus without a click.
void press_without_click(QWidget* widget) {
  QTest::mousePress(widget, Qt::LeftButton);
  QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(-50, -50));
}

// Catches: the close button's accent ring, the dotted line under the saved path or the underline
// of "Скопировать лог" drawn after a mouse click gave them the focus (the ring came back each time
// the log opened again), a focus look missing when the keyboard brings the focus, the focus left
// on the hidden main button once the file is saved, and "Скачать другое видео" that leaves the
// cursor away from the link field.
TEST_F(ShellTest, TheFocusShowsOnlyUnderTheKeyboard) {
  start(url("focus-clip.mp4"));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<PathLink>("saved-path") != nullptr; }, kGuardMs));
  EXPECT_TRUE(visible<QWidget>("download-another")->hasFocus())
      << "the focus is left on the button gone with the link row";
  QAction* open_log = app_->window->findChild<QAction*>("open-log");
  struct Case {
    const char* control;
    bool on_log_screen;
    // Gives the control the focus with the mouse and comes back to it as the user would.
    std::function<void(QWidget*)> point;
  };
  const Case cases[] = {
      {"saved-path", false, press_without_click},
      {"copy-log", true, [](QWidget* copy) { QTest::mouseClick(copy, Qt::LeftButton); }},
      {"close-log", true,
       [open_log](QWidget* close) {
         QTest::mouseClick(close, Qt::LeftButton);
         ASSERT_FALSE(on_log_screen());
         open_log->trigger();
         ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (c.on_log_screen) {
      open_log->trigger();
    } else {
      model().on_close_log();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return on_log_screen() == c.on_log_screen; }, kGuardMs));
    QWidget* control = visible<QWidget>(c.control);
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->isEnabled());
    c.point(control);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }, kGuardMs)) << "the mouse gave no focus";
    EXPECT_FALSE(draws_focus(control)) << "focus drawn after the mouse";
    // Away and back with the keyboard.
    QTest::keyClick(control, Qt::Key_Tab);
    ASSERT_FALSE(control->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_TRUE(control->hasFocus());
    EXPECT_TRUE(draws_focus(control)) << "no focus drawn under the keyboard";
  }

  model().on_close_log();
  QTest::mouseClick(visible<QPushButton>("download-another"), Qt::LeftButton);
  EXPECT_TRUE(link().hasFocus()) << "the next link is typed where the cursor stands";
}

// Catches: the focus left on the button after a failure or a cancel (Enter there does nothing,
// and the field the user wants to correct has no cursor), also when the download ended while the
// log screen was open.
TEST_F(ShellTest, AfterAFailureOrACancelEnterInTheFieldStartsAgain) {
  struct Case {
    const char* what;
    std::string path;
    bool cancel;
    bool log_open_meanwhile;
    const char* status;
  };
  const Case cases[] = {
      {"a failure", "forbidden.mp4", false, false, "Ошибка при загрузке"},
      {"a cancel", "enter-clip.mp4", true, false, "Отменено"},
      {"a failure while the log is open", "forbidden.mp4", false, true, "Ошибка при загрузке"},
  };
  auto* bar = app_->window->findChild<ProgressTrack*>("progress-bar");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the download that Enter started to its end: a failure, or a cancel once it flows. Called
    // under ASSERT_NO_FATAL_FAILURE, so that a failed wait inside ends the case too.
    const auto to_the_end = [&] {
      ASSERT_TRUE(QTest::qWaitFor([] { return model().state().is_downloading; }, kGuardMs));
      if (c.cancel) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->percent() > 0; }, kGuardMs));
        QTest::mouseClick(&button(), Qt::LeftButton);
      }
      ASSERT_TRUE(QTest::qWaitFor([] { return !model().state().is_downloading; }, kGuardMs));
    };
    link().clear();
    QTest::keyClicks(&link(), QString::fromStdString(url(c.path)));
    QTest::keyClick(&link(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([] { return model().state().is_downloading; }, kGuardMs));
    EXPECT_FALSE(link().hasFocus()) << "the disabled field keeps no focus";
    if (c.log_open_meanwhile) {
      app_->window->findChild<QAction*>("open-log")->trigger();
      ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
    }
    ASSERT_NO_FATAL_FAILURE(to_the_end());
    if (c.log_open_meanwhile) {
      // Escape closes the log, as its button does.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      ASSERT_FALSE(on_log_screen());
    }
    EXPECT_EQ(label_text("result-status"), c.status);
    ASSERT_TRUE(link().hasFocus());

    const std::uint64_t generation = model().state().log_lines.generation();
    QTest::keyClick(&link(), Qt::Key_Return);
    EXPECT_NE(model().state().log_lines.generation(), generation) << "Enter started nothing";
    ASSERT_NO_FATAL_FAILURE(to_the_end());
    EXPECT_TRUE(link().hasFocus()) << "and again";
  }
}

// A link over 64 KiB is refused at once with its reason, however it comes into the field: typed,
// pasted, dropped or set by assistive technology; the field keeps the link it had and never holds
// more than one character past the longest link. Catches: megabytes laid out in the field (the
// window stopped answering), and a link that fails only when the downloader cannot be started.
TEST_F(ShellTest, ALinkOver64KiBIsRefusedWithItsReasonHoweverItComes) {
  const QString before = QStringLiteral("https://video.example/before");
  const QString over = "https://video.example/" + QString(4 << 20, 'a');
  const QString longest = "https://video.example/" + QString(64 * 1024 - 22, 'b');
  struct Way {
    const char* name;
    std::function<void(const QString&)> put;
  };
  const Way ways[] = {
      {"typed", [](const QString& text) { QTest::keyClicks(&link(), text.right(2)); }},
      {"pasted", [](const QString& text) {
         QGuiApplication::clipboard()->setText(text);
         link().selectAll();
         QTest::keyClick(&link(), Qt::Key_V, Qt::ControlModifier);
       }},
      {"dropped", [](const QString& text) {
         QMimeData data;
         data.setText(text);
         EXPECT_TRUE(drop_on_window(&data));
       }},
      {"set by assistive technology", [](const QString& text) {
         QAccessibleInterface* field = QAccessible::queryAccessibleInterface(&link());
         field->editableTextInterface()->replaceText(0, static_cast<int>(link().text().size()), text);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    model().on_download_another();
    link().setFocus();
    if (std::string_view(way.name) == "typed") {
      // The longest link less one character, then two more typed: the first fits, the second not.
      link().setText(longest.chopped(1));
      way.put(longest.right(1) + "c");
      EXPECT_TRUE(link().text() == longest) << link().text().size() << " characters";
    } else {
      link().setText(before);
      way.put(over);
      EXPECT_TRUE(link().text() == before) << "the link before stays: " << link().text().size() << " characters";
    }
    EXPECT_EQ(label_text("error"), "Ссылка слишком длинная: больше 64 КБ");
    EXPECT_LE(link().text().size(), 64 * 1024 + 1);
    if (std::string_view(way.name) == "typed") continue;
    // The longest link is taken whole.
    model().on_download_another();
    link().setText(before);
    way.put(longest);
    EXPECT_TRUE(link().text() == longest) << link().text().size() << " characters";
    EXPECT_EQ(visible<QLabel>("error"), nullptr);
  }
  model().on_download_another();
}

// A change is laid out before it is drawn: right after the payload, with no event handled since,
// "Завершение..." stands whole in its label and the progress panel ends under the bar, the speed
// line gone with its space. Catches the percent label shown cut ("Завер") and the speed line's
// empty space for the frames until the layout caught up.
TEST_F(ShellTest, AChangeIsLaidOutBeforeItIsDrawn) {
  static std::uint64_t id = 4'000'000;
  ++id;
  model().handle_download_payload(host::serialize_payload(host::payload::Started{id, "/tmp/kadron-layout.log"}));
  model().handle_download_payload(host::serialize_payload(host::payload::Progress{id, 42, 30, 2e6}));
  ASSERT_TRUE(QTest::qWaitFor([] { return visible<QLabel>("speed") != nullptr; }, kGuardMs));
  QApplication::processEvents();
  model().handle_download_payload(host::serialize_payload(host::payload::Progress{id, 99.95, 0, 0}));
  auto* percent = visible<QLabel>("percent");
  ASSERT_NE(percent, nullptr);
  EXPECT_EQ(percent->text(), "Завершение...");
  EXPECT_GE(percent->width(), percent->sizeHint().width()) << "cut to its old width";
  EXPECT_EQ(visible<QLabel>("speed"), nullptr);
  QWidget* panel = visible<QWidget>("progress-panel");
  const QWidget* bar = visible<QWidget>("progress-bar");
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(panel->height(), bar->geometry().bottom() + 1 + rem(1.25)) << "space left under the bar";
  model().handle_download_payload(host::serialize_payload(
      host::payload::Cancelled{id, std::string(host::texts::kCancelled)}));
}

// The log area takes its lines only while the log screen shows them: a hidden area's text changes
// are told to assistive technology all the same (text inserted, caret moved), and a screen reader
// may speak them while the download screen is in front. Catches the hidden area filled with every
// batch of lines.
TEST_F(ShellTest, TheHiddenLogAreaTakesNoLinesUntilShown) {
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  int changes = 0;
  const QMetaObject::Connection counted =
      QObject::connect(area->document(), &QTextDocument::contentsChange, [&](int, int, int added) {
        if (added > 0) ++changes;
      });
  save_to(model(), 50, "/tmp/kadron-told.mp4");
  QApplication::processEvents();
  EXPECT_EQ(changes, 0) << "text put into the hidden log area";
  model().open_log();
  ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
  EXPECT_EQ(area->blockCount(), 51) << "the lines drawn as the screen shows";
  EXPECT_EQ(area->document()->firstBlock().text(), "[stdout] [download] line 0");
  QObject::disconnect(counted);
  model().on_close_log();
}

// The log area shows the keyboard's focus as the other controls do: its border turns accent light
// when Tab brings the focus, and stays as it is after a click. Catches a caret of one pixel at the
// end of a long log, out of view, as the only sign of the focus.
TEST_F(ShellTest, TheLogAreaShowsTheKeyboardsFocusOnItsBorder) {
  save_to(model(), 3, "/tmp/kadron-focus.mp4");
  model().open_log();
  ASSERT_TRUE(QTest::qWaitFor([] { return on_log_screen(); }, kGuardMs));
  QPlainTextEdit* area = app_->window->log_screen()->text_area();
  const auto border = [area] {
    const QImage image = area->grab().toImage();
    return image.pixelColor(0, image.height() / 2);
  };
  QTest::mouseClick(area->viewport(), Qt::LeftButton);
  ASSERT_TRUE(area->hasFocus());
  EXPECT_NE(border(), colours().accent_light) << "after a click";
  QTest::keyClick(area, Qt::Key_Backtab);
  ASSERT_FALSE(area->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(area->hasFocus());
  EXPECT_EQ(border(), colours().accent_light) << "under the keyboard";
  model().on_close_log();
}

// Catches: Escape that leaves the log screen open from any of its controls.
TEST_F(ShellTest, EscapeClosesTheLogScreen) {
  for (const char* control : {"close-log", "log-text"}) {
    SCOPED_TRACE(control);
    model().open_log();
    ASSERT_TRUE(on_log_screen());
    QWidget* focused = visible<QWidget>(control);
    ASSERT_NE(focused, nullptr);
    focused->setFocus(Qt::TabFocusReason);
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_FALSE(on_log_screen());
  }
}

// Catches: a menu bar out of the keyboard's reach: Alt alone does not highlight the first menu (or
// does so unseen), F10 does not open it.
TEST_F(ShellTest, TheMenuOpensFromTheKeyboard) {
  QMenuBar* bar = app_->window->menuBar();
  ASSERT_FALSE(bar->isNativeMenuBar());
  link().setFocus(Qt::TabFocusReason);

  const QRect first = bar->actionGeometry(bar->actions().constFirst());
  const QImage unlit = bar->grab(first).toImage();
  QTest::keyClick(&link(), Qt::Key_Alt);
  ASSERT_NE(bar->activeAction(), nullptr) << "Alt highlights nothing";
  EXPECT_EQ(bar->activeAction()->text(), "Файл");
  EXPECT_NE(bar->grab(first).toImage(), unlit) << "the highlight does not show";
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "Alt only highlights";
  QTest::keyClick(bar, Qt::Key_Escape);
  EXPECT_EQ(bar->activeAction(), nullptr);

  QTest::keyClick(&link(), Qt::Key_F10);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, kGuardMs));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->title(), "Файл");
  QTest::keyClick(menu, Qt::Key_Escape);
  QTest::keyClick(bar, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, kGuardMs));
}

// "Во весь экран" follows the window: when full screen is left another way (a window manager's key,
// a Mac's green button), its check mark goes with it, and one press enters full screen again;
// leaving by the menu gives back the state from before. Catches a stale check mark that made the
// next press of the shortcut do nothing.
TEST_F(ShellTest, TheFullScreenItemFollowsTheWindow) {
  MainWindow& window = *app_->window;
  QAction* full_screen = window.findChild<QAction*>("full-screen");
  ASSERT_NE(full_screen, nullptr);
  const Qt::WindowStates before = window.windowState();
  ASSERT_FALSE(window.isFullScreen());

  full_screen->trigger();
  EXPECT_TRUE(window.isFullScreen());
  EXPECT_TRUE(full_screen->isChecked());
  // Left without the menu, as the window manager does.
  window.setWindowState(window.windowState() & ~Qt::WindowFullScreen);
  EXPECT_FALSE(full_screen->isChecked());
  full_screen->trigger();
  EXPECT_TRUE(window.isFullScreen()) << "the first press after leaving did nothing";
  EXPECT_TRUE(full_screen->isChecked());
  full_screen->trigger();
  EXPECT_FALSE(window.isFullScreen());
  EXPECT_FALSE(full_screen->isChecked());
  EXPECT_EQ(window.windowState(), before);
  // Entered another way: the check mark comes.
  window.setWindowState(window.windowState() | Qt::WindowFullScreen);
  EXPECT_TRUE(full_screen->isChecked());
  window.setWindowState(before);
  EXPECT_FALSE(full_screen->isChecked());
  QApplication::processEvents();
}

}  // namespace

}  // namespace kadr::shell

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
