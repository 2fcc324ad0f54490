#include "download/named_file.hpp"

namespace download {
namespace {

// The text after `marker` up to the end of the line, when the line holds it.
std::optional<std::string_view> after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + marker.size());
}

// `text` without the double quotation marks around it, when it has them.
std::optional<std::string_view> quoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

std::optional<std::string> non_empty(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::nullopt;
  return std::string(*name);
}

}  // namespace

std::optional<std::string> file_named_by(std::string_view line) {
  // Every line of interest starts with the bracketed name of the part that wrote it.
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view part = line.substr(1, close - 1);
  const std::string_view text = line.substr(close + 2);

  if (part == "download") {
    if (text.starts_with("Destination: ")) return non_empty(text.substr(13));
    for (const std::string_view tail :
         {std::string_view(" has already been downloaded and merged"),
          std::string_view(" has already been downloaded")}) {
      if (text.ends_with(tail)) return non_empty(text.substr(0, text.size() - tail.size()));
    }
    return std::nullopt;
  }
  if (part == "Merger") {
    if (const auto target = after(text, "Merging formats into ")) return non_empty(quoted(*target));
    return std::nullopt;
  }
  if (part == "MoveFiles") {
    // Moving file "A" to "F": the file name may hold quotation marks itself, so the last
    // '" to "' parts the two names.
    if (!text.starts_with("Moving file \"")) return std::nullopt;
    const std::size_t to = text.rfind("\" to \"");
    if (to == std::string_view::npos) return std::nullopt;
    return non_empty(quoted(text.substr(to + 5)));
  }
  // Converters and extractors name their output: "Destination: F" or "...; Destination: F".
  if (text.starts_with("Destination: ")) return non_empty(text.substr(13));
  if (const auto target = after(text, "; Destination: ")) return non_empty(*target);
  return std::nullopt;
}

}  // namespace download
