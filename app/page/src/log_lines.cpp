/*
 * Keeps a log as one string with a line break between lines, plus the offset where each line
 * starts, so a line or the whole tail can be handed out as a view, without copying.
 */
#include "page/log_lines.hpp"

namespace page {

void LogLines::append(std::string_view line) {
  if (!starts_.empty()) text_.push_back('\n');
  starts_.push_back(text_.size());
  text_.append(line);
}

void LogLines::clear() {
  // A burst leaves megabytes behind; the next download starts from nothing.
  std::string().swap(text_);
  std::vector<std::size_t>().swap(starts_);
  ++generation_;
}

std::string_view LogLines::line(std::size_t index) const {
  const std::size_t begin = starts_[index];
  const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] - 1 : text_.size();
  return std::string_view(text_).substr(begin, end - begin);
}

std::string_view LogLines::text_from(std::size_t first) const {
  if (first >= starts_.size()) return {};
  return std::string_view(text_).substr(starts_[first]);
}

}  // namespace page
