#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWidget;

namespace page {
struct PageState;
}

namespace kadr::shell {

class MainWindow;

// The operating system's side of the desktop integration; one implementation per platform file.
class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // A notice the user can click to come back to the window. Never blocks, never fails loudly: a
  // desktop without a notification service simply shows nothing.
  virtual void show_notice(const QString& summary, const QString& body) = 0;
  // The running download's whole percent (0 to 100) on the taskbar or Dock; nothing clears it.
  virtual void show_progress(std::optional<int> percent) = 0;

  // `bring_forward` raises and activates the window; called when a notice is clicked.
  static std::unique_ptr<DesktopPlatform> create(std::function<void()> bring_forward);
};

// Tells the desktop about downloads, following the window's redraws: a notice when a download
// ends (completed or failed, never cancelled) while the window is not the active one, and the
// progress on the taskbar or Dock while one runs.
class DesktopIntegration {
 public:
  explicit DesktopIntegration(MainWindow& window);
  ~DesktopIntegration();
  DesktopIntegration(const DesktopIntegration&) = delete;
  DesktopIntegration& operator=(const DesktopIntegration&) = delete;

 private:
  void follow(const page::PageState& state);

  MainWindow& window_;
  std::unique_ptr<DesktopPlatform> platform_;
  std::optional<int> shown_percent_;
  // The id of the download whose end was last told about (a cancel is told nothing, but counts).
  std::optional<std::uint64_t> told_end_;
};

// Raises the window, restoring it when minimized, and asks for it to become the active one.
void bring_forward(QWidget& window);

}  // namespace kadr::shell
