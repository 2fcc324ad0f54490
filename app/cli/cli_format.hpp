#pragma once

#include <string>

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

// Text from outside (the downloader's lines, failure texts, a saved path) as a terminal may show
// it: every byte of a control character other than tab (C0, DEL and the two-byte C1 characters,
// ESC among them) and every byte that is not UTF-8 becomes "\xHH", so nothing can move the cursor,
// clear the screen, retitle the window or reach the clipboard. The rest is left as it is.
std::string terminal_safe(std::string_view text);

}  // namespace kadr::cli
