#include "download/command_line.hpp"

#include "download/text.hpp"

namespace download {

std::vector<std::string> downloader_arguments(const DownloaderInputs& inputs) {
  std::vector<std::string> args;
  args.reserve(29);
  // Only what is chosen here: no configuration file (one a web page saved into the download
  // folder, say) may add options such as --exec.
  args.emplace_back("--ignore-config");
  if (inputs.proxy_url) args.insert(args.end(), {"--proxy", *inputs.proxy_url});
  args.insert(args.end(), {"--impersonate", "chrome"});
  if (inputs.cookie_browser) {
    args.insert(args.end(), {"--cookies-from-browser", *inputs.cookie_browser});
  }
  if (inputs.js_runtime) args.insert(args.end(), {"--js-runtimes", *inputs.js_runtime});
  args.insert(args.end(), {
                              "--newline",
                              "--progress-template",
                              std::string(kProgressTemplate),
                              "--progress-delta",
                              "1",
                              "--http-chunk-size",
                              "10M",
                              "--concurrent-fragments",
                              "4",
                              "-f",
                              "b",
                              "-o",
                              "%(title)s.%(ext)s",
                              "-P",
                              // The folder's own bytes: text with U+FFFD in place of bytes that
                              // are not UTF-8 would name another folder.
                              inputs.download_dir.native(),
                              "--max-downloads",
                              "1",
                              // Everything after the marker is a link, even one that starts with "-".
                              "--",
                              inputs.url,
                          });
  return args;
}

}  // namespace download
