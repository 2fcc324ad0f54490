// Built when no downloader executable was given to the build: provisioning then reports that the
// built-in downloader is not available for this platform.
#include "download/embedded_image.hpp"

namespace download {

std::span<const unsigned char> embedded_downloader_image() noexcept { return {}; }

}  // namespace download
