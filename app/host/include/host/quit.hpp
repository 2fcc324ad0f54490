#pragma once

#include <chrono>

#include "host/app_state.hpp"

namespace host {

// How long quitting waits for a running download to end once it is cancelled.
inline constexpr std::chrono::seconds kQuitWaitLimit{5};

// What quitting did about the download.
enum class QuitStop {
  NothingRan,  // no download was running
  Ended,       // its worker ended it after the cancel
  Killed,      // it was not ended in time (or the wait was stopped): its downloader's group was
               // killed, but its worker may still run, so the process must end without waiting
};

// Quitting with a download running: cancels it and waits on the slot until its worker has ended
// it, at most `limit` or until AppState::stop_waiting (a further request to quit), then kills its
// downloader's process group.
QuitStop stop_download_for_quit(const AppState& state, std::chrono::milliseconds limit);

}  // namespace host
