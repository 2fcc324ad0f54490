#pragma once

#include <expected>
#include <filesystem>

#include "download/errors.hpp"
#include "download/private_folder.hpp"

// The embedded downloader written out into the private folder, ready to start.
namespace download {

// Writes the embedded downloader to <private temporary folder>/kadr-yt-dlp with mode 0755 and
// returns its path. Done afresh at every call.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary();
// The same into the private temporary folder `folder`, through its descriptor.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary(
    const PrivateTempDir& folder);

}  // namespace download
