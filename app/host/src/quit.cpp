#include "host/quit.hpp"

#include "host/commands.hpp"

namespace host {

QuitStop stop_download_for_quit(const AppState& state, std::chrono::milliseconds limit) {
  if (!cancel_download(state)) return QuitStop::NothingRan;
  if (state.wait_until_idle(std::chrono::steady_clock::now() + limit)) return QuitStop::Ended;
  (void)state.kill_active_downloader();
  return QuitStop::Killed;
}

}  // namespace host
