#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// The form of the downloader's progress lines: six fields separated by "|".
inline constexpr std::string_view kProgressTemplate =
    "download:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
    "%(progress.total_bytes_estimate)s|%(progress.fragment_index)s|%(progress.fragment_count)s|"
    "%(progress.elapsed)s";

// How the saved file is named: after the video's title, cut to 200 bytes in whole characters,
// with its extension.
inline constexpr std::string_view kOutputTemplate = "%(title).200B.%(ext)s";

// What the downloader's command line is made of; each optional part is left out when absent.
struct DownloaderInputs {
  // A file of options (proxy_options_text) that gives the downloader the proxy. The address goes
  // through a file only the user can read: on the command line, with the password it may hold,
  // every user of the machine could read it for the whole download.
  std::optional<std::filesystem::path> proxy_options;
  std::optional<std::string> cookie_browser;
  std::optional<std::string> js_runtime;
  // Where the downloader writes, its unfinished and its finished files: a private folder of ours
  // (PartialFolder), never the download folder itself.
  std::filesystem::path work_dir;
  std::string url;  // as received, not trimmed
};

// The text of an options file that gives the downloader the proxy `proxy_url`: the option and the
// address as one word, quoted so that the downloader's reading of such a file (words as a POSIX
// shell splits them, "#" starting a comment outside quotes) gives the address back byte for byte.
[[nodiscard]] std::string proxy_options_text(std::string_view proxy_url);

// The downloader's arguments after the program name, in their fixed order.
[[nodiscard]] std::vector<std::string> downloader_arguments(const DownloaderInputs& inputs);

}  // namespace download
