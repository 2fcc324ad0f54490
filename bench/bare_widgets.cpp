// The floor the application's start and memory are measured against: the smallest Qt Widgets
// window with what the download screen shows (labels, a line field, a button, a progress bar),
// maximized like the application. No menu, no host, no styling.
//
// KADR_REPORT_FIRST_FRAME=1: once the window's first paint has been flushed to the window system,
// prints "first-frame <ms since process start>" to standard error (the application prints the same
// line), so the benchmark times both the same way.
//
// KADR_BARE_WIDGETS_ECHO=1 adds just enough behaviour for the AT-SPI driver's self-check: a "Лог"
// menu with "Открыть лог", a read-only "Лог" text, and "Скачать" filling the bar and showing a
// button named by the link. The benchmark never sets it.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Milliseconds since the kernel started this process (its start time is counted on the boot clock,
// in clock ticks); since the first call where /proc cannot tell.
double msSinceProcessStart() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double nowMs = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName != std::string::npos) {
    // Fields after the name start at field 3 (state); the start time is field 22.
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        const double ticks = std::strtod(field.c_str(), nullptr);
        return nowMs - ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
  }
  static const double first = nowMs;
  return nowMs - first;
}

// The first Paint of the window is followed, in the same call, by the flush of its backing store;
// a zero timer queued from it runs once that flush is done.
class FirstFrameReporter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [] {
        std::fprintf(stderr, "first-frame %.3f\n", msSinceProcessStart());
        std::fflush(stderr);
      });
    }
    return false;
  }
};

bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Кадрон")));
  layout->addWidget(new QLabel(QStringLiteral("Скачивание видео")));
  auto* link = new QLineEdit;
  link->setPlaceholderText(QStringLiteral("Укажите ссылку на видео"));
  link->setAccessibleName(link->placeholderText());
  layout->addWidget(link);
  auto* start = new QPushButton(QStringLiteral("Скачать"));
  layout->addWidget(start);
  auto* bar = new QProgressBar;
  bar->setAccessibleName(QStringLiteral("Ход загрузки"));
  layout->addWidget(bar);
  auto* status = new QLabel(QStringLiteral("Готово к загрузке"));
  layout->addWidget(status);

  if (envFlag("KADR_BARE_WIDGETS_ECHO")) {
    auto* saved = new QPushButton;
    saved->hide();
    layout->addWidget(saved);
    auto* log = new QPlainTextEdit;
    log->setReadOnly(true);
    log->setAccessibleName(QStringLiteral("Лог"));
    log->hide();
    layout->addWidget(log);
    auto* menuBar = new QMenuBar;
    layout->setMenuBar(menuBar);
    QMenu* menu = menuBar->addMenu(QStringLiteral("Лог"));
    QObject::connect(menu->addAction(QStringLiteral("Открыть лог")), &QAction::triggered, log, &QWidget::show);
    auto echo = [=] {
      bar->setValue(100);
      status->setText(QStringLiteral("Загрузка завершена"));
      log->appendPlainText(QStringLiteral("[download] ") + link->text());
      saved->setText(link->text());
      saved->setAccessibleName(link->text());
      saved->show();
    };
    QObject::connect(start, &QPushButton::clicked, echo);
    QObject::connect(link, &QLineEdit::returnPressed, echo);
  }

  FirstFrameReporter reporter;
  if (envFlag("KADR_REPORT_FIRST_FRAME")) window.installEventFilter(&reporter);
  window.resize(720, 420);
  window.showMaximized();
  return app.exec();
}
