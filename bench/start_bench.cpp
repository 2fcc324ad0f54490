// Time from the call of the download job to "Запуск yt-dlp…": writing out a 38 MiB downloader,
// the folder, the proxy, runtime and cookie probes (fake deno and node on PATH), and the start of
// the child. Usage: start_bench [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/job.hpp"

namespace fs = std::filesystem;

static void write_script(const fs::path& path, const char* text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  char pattern[] = "/tmp/kadr-start-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  // Probes as a real machine answers them: a Deno too old, then a Node.js that is recent enough.
  write_script(root / "bin/deno", "#!/bin/sh\necho 'deno 2.2.12 (stable, release, x86_64)'\n");
  write_script(root / "bin/node", "#!/bin/sh\necho v22.11.0\n");
  const std::string path = (root / "bin").native() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  for (const char* name : {"KADR_PROXY_URL", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                           "HTTP_PROXY", "http_proxy", "KADR_JS_RUNTIME", "KADR_COOKIES_BROWSER"}) {
    ::unsetenv(name);
  }
  ::setenv("FAKE_ACTIONS", "exit 0", 1);

  std::vector<double> millis;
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
    millis.push_back(at);
  }
  std::sort(millis.begin(), millis.end());
  std::printf("start: runs=%d median=%.1f ms min=%.1f ms max=%.1f ms\n", runs,
              millis[millis.size() / 2], millis.front(), millis.back());
  fs::remove_all(root);
  return 0;
}
