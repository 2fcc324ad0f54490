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

}  // namespace kadr::cli
