#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The longest link the application takes, in bytes of UTF-8. No site's link comes near it; the
// downloader could not be started with one near its argument limit (128 KiB on Linux), and a
// field holding megabytes of text is slow to draw and to read aloud.
inline constexpr std::size_t kMaxLinkBytes = 64 * 1024;
[[nodiscard]] constexpr bool link_too_long(std::string_view link) { return link.size() > kMaxLinkBytes; }

// What the user is told of a link over kMaxLinkBytes, however it came.
inline constexpr std::string_view kLinkTooLongError = "Ссылка слишком длинная: больше 64 КБ";

// Where a link comes from when it is not typed into the field.
enum class LinkOrigin {
  Paste,  // pasted into the field: whatever the clipboard holds, put in at the cursor
  Drop,   // dropped on the window: a web link only, in place of the field's text
  Given,  // given on the command line, by another start or by the system: a web link only
};

// What text from outside gives as a link: its first line that is not blank, with control
// characters and bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069) left out and white space trimmed, never cut to a link's length (one longer than
// kMaxLinkBytes comes back cut just past it, still too long). A drop or a given link counts only
// when it is an http or https link. Absent when nothing is to be taken.
[[nodiscard]] std::optional<std::string> link_from_outside(std::string_view text,
                                                           LinkOrigin origin);

}  // namespace text
