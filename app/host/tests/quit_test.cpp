#include "host/quit.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include "download/process.hpp"
#include "host/commands.hpp"
#include "recording_app.hpp"
#include "kadr_test/scoped_env.hpp"
#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using download::DownloadController;
using download::DownloadError;
using host_test::RecordingApp;
using kadr_test::ScopedEnv;
using kadr_test::TempDir;
using JobResult = std::expected<fs::path, DownloadError>;
using Callback = std::function<void(download::DownloadUpdate)>;

void report(const Callback& on_update, std::string text) {
  on_update(download::update::Output{download::OutputLine{std::move(text),
                                                          download::OutputStream::Stdout}});
}

// A job stuck in something that never looks at its cancel flag: it runs a downloader of its own
// (a process group of a shell and a `sleep` it started), publishes the group and waits for it.
// The helper lives for minutes, far longer than the tests wait for it to go: a quit that does not
// kill the whole group fails them rather than only making them slower.
JobResult deaf_job(std::string_view, const DownloadController& controller,
                   const Callback& on_update) {
  auto child = download::Child::spawn(
      "/bin/sh", {"-c", "sleep 600 & echo $! >\"$KADR_TEST_PID_FILE\"; wait"},
      {download::StdinMode::Empty, download::OutputMode::Discard, download::OutputMode::Discard});
  if (!child) return std::unexpected(DownloadError(download::error::Cancelled{}));
  controller.set_process_group(child->pid());
  report(on_update, "running " + std::to_string(child->pid()));
  (void)child->wait();
  controller.set_process_group(0);
  return std::unexpected(DownloadError(download::error::Cancelled{}));
}

// A job that stops once it sees the cancel (the guard only keeps a broken test from hanging).
JobResult attentive_job(std::string_view, const DownloadController& controller,
                        const Callback& on_update) {
  report(on_update, "running");
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!controller.is_cancelled() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unexpected(DownloadError(download::error::Cancelled{}));
}

// The downloader's helper is gone within seconds; a helper left over is killed so that the suite
// does not wait for it.
void expect_helper_gone(pid_t helper) {
  const bool gone = kadr_test::eventually([&] { return kadr_test::process_ended(helper); },
                                          std::chrono::seconds(15));
  EXPECT_TRUE(gone) << "the helper of the downloader outlived the quit";
  if (!gone) ::kill(helper, SIGKILL);
}

class QuitTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(host_test::wait_until_idle(state)); }

  void start(DownloadJob job) {
    ASSERT_TRUE(start_download(app, state, "https://video.example/1", DownloadRunner{job})
                    .has_value());
    ASSERT_TRUE(app->wait_for("running"));
  }
  pid_t sleeper() const { return kadr_test::wait_for_number(tmp / "sleep.pid"); }

  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().native()};
  ScopedEnv pid_file{"KADR_TEST_PID_FILE", (tmp / "sleep.pid").native()};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  AppState state = AppState::create();
};

TEST_F(QuitTest, NothingToStopWhenNoDownloadRuns) {
  EXPECT_EQ(stop_download_for_quit(state, std::chrono::minutes(10)), QuitStop::NothingRan);
}

TEST_F(QuitTest, ADownloadThatHeedsTheCancelIsWaitedForAndNothingIsKilled) {
  start(attentive_job);
  EXPECT_EQ(stop_download_for_quit(state, std::chrono::minutes(10)), QuitStop::Ended);
  EXPECT_EQ(state.active_download_id(), std::nullopt);
  EXPECT_NE(app->payloads().back().find(R"("type":"cancelled")"), std::string::npos);
}

// The wait ends at its limit; then the downloader's whole group goes, and the job, which was
// waiting for it, ends too.
TEST_F(QuitTest, ADownloadThatIgnoresTheCancelHasItsGroupKilledAtTheLimit) {
  start(deaf_job);
  const pid_t helper = sleeper();
  ASSERT_GT(helper, 0);
  EXPECT_EQ(stop_download_for_quit(state, std::chrono::milliseconds(100)), QuitStop::Killed);
  expect_helper_gone(helper);
}

// A second request to quit (another SIGTERM) does not wait for the limit.
TEST_F(QuitTest, StopWaitingKillsAtOnce) {
  start(deaf_job);
  const pid_t helper = sleeper();
  ASSERT_GT(helper, 0);
  auto stopped = std::async(std::launch::async, [this] {
    return stop_download_for_quit(state, std::chrono::hours(1));
  });
  state.stop_waiting();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the wait went on after stop_waiting";
  EXPECT_EQ(stopped.get(), QuitStop::Killed);
  expect_helper_gone(helper);
}

// The wait sleeps on the slot and wakes when the worker frees it.
TEST_F(QuitTest, TheWaitWakesWhenTheSlotIsFreed) {
  auto begun = state.begin_download();
  ASSERT_TRUE(begun.has_value());
  // Whether the slot had been freed when the wait ended: a wait that ends early says "idle" before.
  std::atomic<bool> freed = false;
  auto woke = std::async(std::launch::async, [this, &freed] {
    const bool idle =
        state.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::hours(1));
    return std::pair(idle, freed.load());
  });
  // Give the waiter a moment to be waiting; the order is checked by `freed`, not by this pause.
  (void)woke.wait_for(std::chrono::milliseconds(50));
  freed = true;
  state.finish_download(begun->id);
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [idle, after_freeing] = woke.get();
  EXPECT_TRUE(idle);
  EXPECT_TRUE(after_freeing) << "the wait ended while the slot was still taken";
}

TEST_F(QuitTest, NoGroupIsKilledWithoutARunningDownloader) {
  EXPECT_FALSE(state.kill_active_downloader());
  auto begun = state.begin_download();
  ASSERT_TRUE(begun.has_value());
  EXPECT_FALSE(state.kill_active_downloader()) << "the job has published no group yet";
  state.finish_download(begun->id);
}

}  // namespace
}  // namespace host
