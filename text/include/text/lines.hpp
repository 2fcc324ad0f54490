#pragma once

#include <string_view>

namespace text {

// Calls `visit` with each line of `text`, without its line feed (and a carriage return before it).
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
}

}  // namespace text
