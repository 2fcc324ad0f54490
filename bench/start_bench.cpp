// Time from the call of the download job to "Запуск yt-dlp…": writing out a 38 MiB downloader,
// the folder, the proxy, runtime and cookie probes (fake deno and node on PATH), and the start of
// the child. Usage: start_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "download/job.hpp"
#include "kadr_test/clean_environment.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) {
    std::fprintf(stderr, "usage: start_bench [runs], runs at least 1\n");
    return 2;
  }
  const kadr_test::CleanEnvironment env;
  // Probes as a real machine answers them: a Deno too old, then a Node.js that is recent enough.
  env.programs().add("deno", "#!/bin/sh\necho 'deno 2.2.12 (stable, release, x86_64)'\n");
  env.programs().add("node", "#!/bin/sh\necho v22.11.0\n");
  const kadr_test::ScopedEnv actions("FAKE_ACTIONS", "exit 0");

  std::vector<double> millis;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto controller = download::DownloadController::create();
    const auto began = std::chrono::steady_clock::now();
    double at = -1;
    (void)download::download_blocking_with_controller(
        "https://video.example/watch", controller, [&](download::DownloadUpdate u) {
          const auto* s = std::get_if<download::update::Status>(&u);
          if (s != nullptr && s->text == download::status::kStarting && at < 0) {
            at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                     .count();
          }
        });
    // A run that never started the downloader has no time to count.
    if (at < 0) {
      ++failed;
    } else {
      millis.push_back(at);
    }
  }
  if (millis.empty()) {
    std::fprintf(stderr, "start: all %d runs failed before the downloader started\n", runs);
    return 1;
  }
  std::sort(millis.begin(), millis.end());
  std::printf("start: runs=%d failed=%d median=%.1f ms min=%.1f ms max=%.1f ms\n", runs, failed,
              millis[millis.size() / 2], millis.front(), millis.back());
  return failed == 0 ? 0 : 1;
}
