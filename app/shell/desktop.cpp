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

enum class Ending { Completed, Failed, Cancelled };

// How the last download ended, when the page shows one that has. Every end leaves one final line
// in the log: "[error] …" for a failure, "[result] …" for a completion or a cancel. A completion
// always sets the progress to 100 and a cancel back to 0, which tells the two apart even for a
// completion that names no file. Reading the log rather than a change of is_downloading also
// catches a download that started and ended between two redraws.
std::optional<Ending> ending_of(const page::PageState& state) {
  if (state.is_downloading || state.log_lines.empty()) return std::nullopt;
  const std::string_view last = state.log_lines.line(state.log_lines.size() - 1);
  if (last.starts_with(page::texts::kErrorLinePrefix)) return Ending::Failed;
  if (!last.starts_with(page::texts::kResultLinePrefix)) return std::nullopt;
  if (state.downloaded_file_path || state.progress_percent >= 100) return Ending::Completed;
  return Ending::Cancelled;
}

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
  const page::PageState& state = window.model().state();
  told_end_ = {state.log_lines.generation(), state.log_lines.size()};
  window.on_refreshed([this] { follow(window_.model().state()); });
}

DesktopIntegration::~DesktopIntegration() = default;

void DesktopIntegration::follow(const page::PageState& state) {
  if (const auto ending = ending_of(state)) {
    const std::pair end{state.log_lines.generation(), state.log_lines.size()};
    if (end != told_end_) {
      told_end_ = end;
      if (!is_in_front(window_)) {
        if (*ending == Ending::Completed) {
          // The saved file's name; a completion that names no file has no more to say.
          const QString body = state.downloaded_file_path
                                   ? QFileInfo(utf8(*state.downloaded_file_path)).fileName()
                                   : QString();
          platform_->show_notice(utf8(kCompletedSummary), body);
        } else if (*ending == Ending::Failed) {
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
