#pragma once

#include <QString>

#include <expected>
#include <memory>

#include "host/app_state.hpp"
#include "main_window.hpp"

namespace kadr::shell {

// Everything main() assembles, kept together so the in-process tests can build the same thing.
struct Application {
  host::AppState state = host::AppState::create();
  std::shared_ptr<QtAppHandle> handle = std::make_shared<QtAppHandle>();
  std::unique_ptr<MainWindow> window;
};

// Sets the identity, state, window, page and menu. Needs a QApplication.
std::expected<std::unique_ptr<Application>, QString> build_application();

}  // namespace kadr::shell
