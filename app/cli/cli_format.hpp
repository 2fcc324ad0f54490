#pragma once

#include <string>
#include <string_view>

#include "download/job.hpp"

namespace kadr::cli {

// The figures as the window shows them: "42.5%", "01:05" / "01:00:00", "1.5 MB/s".
std::string percent_text(double percent);
std::string format_eta(double seconds);
std::string format_speed(double bytes_per_second);

// One rewriting terminal line: "42.5%  Осталось: 00:12  Скорость: 1.0 MB/s"; the parts are left
// out when the window would hide them.
std::string terminal_progress(const download::update::Progress& progress);

// The window's failure text, except that an explained downloader failure points at the downloader
// lines printed above it: the terminal has no log menu.
std::string failure_text(const download::DownloadError& error);

// Text from outside (the downloader's lines, failure texts) as a terminal may show it, line by
// line: each line as text::escape_controls shows it, the line feeds between them kept. Every
// byte of a control character other than tab and line feed (C0, DEL and the two-byte C1
// characters, ESC and carriage return among them), of a bidirectional override or isolate, and
// every byte that is not UTF-8 becomes "\xHH", so nothing can move the cursor, clear the screen,
// retitle the window, reach the clipboard or turn a file name's extension around. A saved path is
// one line: it goes through text::escape_controls itself.
std::string terminal_safe(std::string_view text);

}  // namespace kadr::cli
