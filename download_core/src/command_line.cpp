#include "download/command_line.hpp"

#include "download/text.hpp"

namespace download {

std::string proxy_options_text(std::string_view proxy_url) {
  // The downloader reads the file as UTF-8 only when it says so on its first line.
  std::string text = "# coding: utf-8\n--proxy '";
  for (const char c : proxy_url) {
    // Inside single quotes nothing is special but the quote itself: close, add it quoted, reopen.
    if (c == '\'') {
      text += "'\"'\"'";
    } else {
      text += c;
    }
  }
  text += "'\n";
  return text;
}

std::vector<std::string> downloader_arguments(const DownloaderInputs& inputs) {
  std::vector<std::string> args;
  args.reserve(29);
  // Only what is chosen here: no configuration file (one a web page saved into the download
  // folder, say) may add options such as --exec. The downloader still reads the files named with
  // --config-locations: the proxy's, which only the user can read.
  args.emplace_back("--ignore-config");
  if (inputs.proxy_options) {
    args.insert(args.end(), {"--config-locations", inputs.proxy_options->native()});
  }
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
                              // The title cut to 200 bytes of whole characters, the extension
                              // kept: a file system takes names of at most 255 bytes (about 120
                              // Cyrillic letters), and the downloader adds ".part" and fragment
                              // numbers to the name while it works.
                              std::string(kOutputTemplate),
                              "-P",
                              // The folder's own bytes: text with U+FFFD in place of bytes that
                              // are not UTF-8 would name another folder.
                              inputs.work_dir.native(),
                              "--max-downloads",
                              "1",
                              // Everything after the marker is a link, even one that starts with "-".
                              "--",
                              inputs.url,
                          });
  return args;
}

}  // namespace download
