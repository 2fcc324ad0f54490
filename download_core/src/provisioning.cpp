#include "download/provisioning.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "download/descriptor.hpp"
#include "download/embedded_image.hpp"

namespace download {
namespace {

std::unexpected<DownloadError> prepare_failed(int code) {
  return std::unexpected(DownloadError(error::PrepareBinary{SystemError::from_errno(code)}));
}

}  // namespace

std::expected<std::filesystem::path, DownloadError> resolve_embedded_yt_dlp_binary() {
  const auto image = embedded_downloader_image();
  if (image.empty()) return std::unexpected(DownloadError(error::UnsupportedPlatform{}));

  auto temp_dir = user_temp_dir();
  if (!temp_dir) {
    return std::unexpected(DownloadError(error::PrepareBinary{std::move(temp_dir.error())}));
  }
  const std::filesystem::path& folder = *temp_dir;
  const std::filesystem::path target = folder / kDownloaderFileName;

  // The image goes to a fresh file that nobody else can have prepared, and is then renamed over
  // the final name: a file or link planted under that name in a shared folder cannot redirect the
  // write, and a downloader still running from an earlier download does not block this one.
  std::string temp_name = (folder / (std::string(kDownloaderFileName) + ".XXXXXX")).native();
  UniqueFd file(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!file.valid()) return prepare_failed(errno);

  const auto fail = [&](int code) {
    file.reset();
    ::unlink(temp_name.c_str());
    return prepare_failed(code);
  };
  if (const int code = write_all(file.get(), image.data(), image.size()); code != 0) {
    return fail(code);
  }
  if (::fchmod(file.get(), 0755) != 0) return fail(errno);
  if (const int code = file.close(); code != 0) return fail(code);
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(errno);
  return target;
}

}  // namespace download
