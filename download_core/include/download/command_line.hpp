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

// What the downloader's command line is made of; each optional part is left out when absent.
struct DownloaderInputs {
  std::optional<std::string> proxy_url;
  std::optional<std::string> cookie_browser;
  std::optional<std::string> js_runtime;
  std::filesystem::path download_dir;
  std::string url;  // as received, not trimmed
};

// The downloader's arguments after the program name, in their fixed order.
[[nodiscard]] std::vector<std::string> downloader_arguments(const DownloaderInputs& inputs);

}  // namespace download
