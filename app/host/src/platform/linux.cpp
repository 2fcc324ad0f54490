#include "platform/platform.hpp"

#include "host/reveal.hpp"

namespace host::platform {

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& entry) {
  return reveal::with_file_manager1(entry);
}

}  // namespace host::platform
