#pragma once

#include <span>

namespace download {

// The downloader executable carried inside the program. Defined by whichever image library the
// program links (the real downloader, a test fake, or none): empty when no downloader is built in.
std::span<const unsigned char> embedded_downloader_image() noexcept;

}  // namespace download
