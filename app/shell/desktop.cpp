#include "desktop.hpp"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "main_window.hpp"
#include "page/page_state.hpp"
#include "page/texts.hpp"

namespace kadr::shell {
namespace {

constexpr std::string_view kCompletedSummary = "Загрузка завершена";
constexpr std::string_view kFailedSummary = "Ошибка при загрузке";

QString utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString first_line(std::string_view text) {
  const std::size_t end = text.find_first_of("\r\n");
  return utf8(text.substr(0, end));
}

// The user is looking at the window: it has the focus, is not minimized and the application is
// the active one (on macOS the window can keep its active flag while another application is in
// front).
bool is_in_front(const QWidget& window) {
  return window.isActiveWindow() && !window.isMinimized() &&
         QGuiApplication::applicationState() == Qt::ApplicationActive;
}

}  // namespace

void bring_forward(QWidget& window) {
  if (window.isMinimized()) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  }
  window.show();
  window.raise();
  window.activateWindow();
}

DesktopIntegration::DesktopIntegration(MainWindow& window)
    : window_(window),
      platform_(DesktopPlatform::create([target = QPointer<QWidget>(&window)] {
        if (target) bring_forward(*target);
      })) {
  // An end the page shows already when this starts following it is not news.
  if (const auto& end = window.model().state().last_end) told_end_ = end->id;
  window.on_refreshed([this] { follow(window_.model().state()); });
}

DesktopIntegration::~DesktopIntegration() = default;

void DesktopIntegration::follow(const page::PageState& state) {
  // Each end once, by its id, however many payloads reached the page between two redraws.
  if (const auto& end = state.last_end) {
    if (end->id != told_end_) {
      told_end_ = end->id;
      if (!is_in_front(window_)) {
        if (end->kind == page::EndKind::Completed) {
          // The saved file's name; a completion that names no file has no more to say.
          const QString body = state.downloaded_file_path
                                   ? QFileInfo(utf8(*state.downloaded_file_path)).fileName()
                                   : QString();
          platform_->show_notice(utf8(kCompletedSummary), body);
        } else if (end->kind == page::EndKind::Failed) {
          platform_->show_notice(utf8(kFailedSummary),
                                 first_line(state.error_message.value_or(std::string())));
        }
      }
    }
  }

  // Only whole percents reach the desktop: a download reports many times a second.
  std::optional<int> percent;
  if (state.is_downloading) {
    const double value = std::isfinite(state.progress_percent) ? state.progress_percent : 0;
    percent = static_cast<int>(std::lround(std::clamp(value, 0.0, 100.0)));
  }
  if (percent != shown_percent_) {
    shown_percent_ = percent;
    platform_->show_progress(percent);
  }
}

}  // namespace kadr::shell
