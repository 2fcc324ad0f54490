#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace page {

// The log of the current download, kept as its finished text: the lines joined by one line feed,
// none after the last. Adding a line costs the line's length however long the log is, and the
// text to show or copy is there without joining anything. A view that has drawn the first N lines
// of one generation draws only text_from(N) next; a new generation (the log was emptied) means it
// draws afresh.
class LogLines {
 public:
  void append(std::string_view line);
  // Empties the log and begins a new generation.
  void clear();

  [[nodiscard]] std::size_t size() const noexcept { return starts_.size(); }
  [[nodiscard]] bool empty() const noexcept { return starts_.empty(); }
  // The line at `index`, which must be below size().
  [[nodiscard]] std::string_view line(std::size_t index) const;
  // All lines joined by "\n", no line feed at the end.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The lines from `first` on, joined the same way; empty when `first` is size() or more.
  [[nodiscard]] std::string_view text_from(std::size_t first) const;
  // Changes each time the log is emptied, never otherwise.
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

  // The lines, as a list would compare them (the generation does not count).
  friend bool operator==(const LogLines& a, const LogLines& b) {
    return a.text_ == b.text_ && a.starts_ == b.starts_;
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // where each line begins in text_
  std::uint64_t generation_ = 0;
};

}  // namespace page
