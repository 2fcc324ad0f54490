// How long the window's thread is held when a very long text comes into the link field, in the
// real window offscreen: each way the text comes, then the events it leaves and a full repaint, timed
// together as the work one frame would wait for. Each case runs five times; the longest is shown.
//
// Usage: QT_QPA_PLATFORM=offscreen long_link_bench
#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app_main.hpp"
#include "text/link.hpp"
#include "screens.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  auto built = kadr::shell::build_application();
  if (!built) return 1;
  auto& app = **built;
  app.window->showMaximized();
  (void)QTest::qWaitForWindowExposed(app.window.get());
  QLineEdit* field = app.window->download_screen()->link_field();
  const QString huge = "https://video.example/" + QString(4 << 20, 'a');
  const QString longest = "https://video.example/" + QString(static_cast<int>(text::kMaxLinkBytes) - 22, 'b');

  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"4 MiB set through the accessible interface",
       [&] {
         QAccessible::queryAccessibleInterface(field)->editableTextInterface()->replaceText(
             0, static_cast<int>(field->text().size()), huge);
       }},
      {"4 MiB pasted",
       [&] {
         QApplication::clipboard()->setText(huge);
         field->selectAll();
         QMetaObject::invokeMethod(field, "paste");
       }},
      {"a 64 KiB link set", [&] { field->setText(longest); }},
      {"a key typed after a 64 KiB link", [&] { QTest::keyClick(field, Qt::Key_C); }},
  };
  for (const Case& c : cases) {
    double longest_ms = 0;
    for (int run = 0; run < 5; ++run) {
      if (std::string_view(c.name).starts_with("a key")) {
        field->setText(longest.chopped(1));
      } else {
        field->setText(QStringLiteral("https://video.example/before"));
      }
      field->setFocus();
      QApplication::processEvents();
      QElapsedTimer clock;
      clock.start();
      c.act();
      QApplication::processEvents();
      app.window->repaint();
      longest_ms = std::max(longest_ms, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    fmt::print("{}: held {:.1f} ms at most, field {} characters\n", c.name, longest_ms, field->text().size());
  }
  return 0;
}
