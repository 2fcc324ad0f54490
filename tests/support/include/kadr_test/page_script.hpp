#pragma once

#include <chrono>
#include <optional>

#include <QString>
#include <QVariant>

class QWebEnginePage;

namespace kadr_test {

// Runs a script in the page and gives its result (plain values only), absent when no result came
// within `limit`. Events keep being processed while it waits.
std::optional<QVariant> run_script(QWebEnginePage* page, const QString& script,
                                   std::chrono::milliseconds limit);

// Waits until the script's value is true; false after `limit`.
bool wait_until_true(QWebEnginePage* page, const QString& script, std::chrono::milliseconds limit);

}  // namespace kadr_test
