/*
 * Turns the asynchronous runJavaScript into a waiting call by running the Qt event loop until the
 * callback has filled in the reply or time is up.
 */
#include "kadr_test/page_script.hpp"

#include <memory>

#include <QTest>
#include <QWebEnginePage>

namespace kadr_test {

std::optional<QVariant> run_script(QWebEnginePage* page, const QString& script,
                                   std::chrono::milliseconds limit) {
  // Shared with the callback, which may still come after a timeout.
  struct Reply {
    bool done = false;
    QVariant value;
  };
  auto reply = std::make_shared<Reply>();
  page->runJavaScript(script, [reply](const QVariant& value) {
    reply->value = value;
    reply->done = true;
  });
  if (!QTest::qWaitFor([&] { return reply->done; }, static_cast<int>(limit.count()))) {
    return std::nullopt;
  }
  return reply->value;
}

bool wait_until_true(QWebEnginePage* page, const QString& script, std::chrono::milliseconds limit) {
  // Each check runs the script afresh, so it must bear repeating. A run without a result counts as
  // false, because an empty QVariant converts to false.
  return QTest::qWaitFor(
      [&] { return run_script(page, script, limit).value_or(QVariant()).toBool(); },
      static_cast<int>(limit.count()));
}

}  // namespace kadr_test
