#pragma once

#include <plist/plist.h>

#include <memory>

namespace download {

// A property list node that libplist made, freed with it.
struct PlistDeleter {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace download
