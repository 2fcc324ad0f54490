#pragma once

#include <QApplication>

#include "host/app_state.hpp"

// How the window's process ends, whichever way: the menu's quit and a quit signal (SIGTERM, SIGINT,
// SIGHUP) end the event loop; then, and also when Qt ends the process with exit() from inside the
// event loop (the display's connection broke: the X server ended, xkill), one stop sequence runs:
// a running download is cancelled and waited for within host::kQuitWaitLimit, a further quit signal
// cuts the wait short, and when its worker still runs past that the process ends at once, without
// unwinding what the worker uses.
namespace kadr::shell::quit {

// Quit signals quit `application` through its event loop, as the menu does; the first is the event
// loop's, any later one is for the wait of the stop sequence. A hang-up ignored when we were
// started (nohup) stays ignored.
void install_signals(QApplication& application);

// Until stop_after_event_loop, an exit() runs the stop sequence for the download of `state`.
void stop_at_exit(const host::AppState& state);

// The event loop returned `code`: the stop sequence for the download of `state`. Gives the code
// for main to return; ends the process itself when the download's worker still runs.
int stop_after_event_loop(const host::AppState& state, int code);

}  // namespace kadr::shell::quit
