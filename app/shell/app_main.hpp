#pragma once

#include <QString>

#include <expected>
#include <memory>

#include "app_handle.hpp"
#include "desktop.hpp"
#include "host/app_state.hpp"
#include "main_window.hpp"
#include "page/page_model.hpp"

namespace kadr::shell {

// Everything main() assembles, kept together so the in-process tests can build the same thing.
// Members are made in this order and go in reverse: the window before the model it draws, the
// model before the host adapter it calls.
struct Application {
  host::AppState state = host::AppState::create();
  std::shared_ptr<QtAppHandle> handle = std::make_shared<QtAppHandle>();
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
  std::unique_ptr<QtHost> host;
  std::unique_ptr<page::PageModel> model;
  std::unique_ptr<MainWindow> window;
  // Follows the window's redraws, so it goes before the window.
  std::unique_ptr<DesktopIntegration> desktop;
};

// Sets the identity, look, state, page model, window, menu and the desktop's notices and progress.
// Needs a QApplication.
std::expected<std::unique_ptr<Application>, QString> build_application();

}  // namespace kadr::shell
