#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "download/job.hpp"
#include "download/process.hpp"
#include "host/app_handle.hpp"
#include "host/app_state.hpp"
#include "host/command_error.hpp"

namespace host {

// The download job's shape: download::download_blocking_with_controller or a stand-in.
using DownloadJob = std::function<std::expected<std::filesystem::path, download::DownloadError>(
    std::string_view url, const download::DownloadController& controller,
    const std::function<void(download::DownloadUpdate)>& on_update)>;

// Runs `body` on a new thread that nobody joins (download::start_detached_thread or a stand-in).
using ThreadStarter =
    std::function<std::expected<void, download::SystemError>(std::function<void()> body)>;

// How start_download runs a download. The defaults are the real job on a detached thread.
struct DownloadRunner {
  DownloadJob job = download::download_blocking_with_controller;
  ThreadStarter start_thread = download::start_detached_thread;
};

// The page's commands. Each gives nothing on success and a CommandError on failure, whose message
// is the one Russian text the page receives; they run on the shell's thread and never wait for a
// download or for any other program.

// The answer of a command that finishes later: called exactly once, on the thread that finished it.
using CommandReply = std::function<void(std::expected<void, CommandError>)>;

// Trims the link, takes the slot, writes the log header, emits "started" and starts the download
// worker, which reports everything else as "download://state" payloads.
[[nodiscard]] std::expected<void, CommandError> start_download(
    const AppHandlePtr& app, const AppState& state, std::string_view url,
    const DownloadRunner& runner = {});

// Asks the running download to stop; its end arrives later as its final payload.
[[nodiscard]] std::expected<void, CommandError> cancel_download(const AppState& state);

// Shows the file (or folder) selected in the system's file manager. A blank or impossible path is
// answered at once, on the calling thread; everything else (the file's status, the file manager's
// utility) runs on a thread started with `start_thread`, which answers once the utility has.
void reveal_downloaded_file(std::string_view path, CommandReply reply,
                            const ThreadStarter& start_thread = download::start_detached_thread);

}  // namespace host
