#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace download {

// The file a line of the downloader's standard output says it is writing, has written or has
// moved the download to, absent for any other line:
//   [download] Destination: F
//   [download] F has already been downloaded
//   [Merger] Merging formats into "F"
//   [MoveFiles] Moving file "A" to "F"
//   [SomePostProcessor] ... Destination: F
// The last such line of a download names the file it ends with.
[[nodiscard]] std::optional<std::string> file_named_by(std::string_view line);

}  // namespace download
