#include "cli_format.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kadr::cli {
namespace {

TEST(CliFormatTest, FiguresMatchTheWindow) {
  struct Case {
    std::string actual, expected;
  };
  const Case cases[] = {
      {percent_text(0), "0.0%"},
      {percent_text(42), "42.0%"},
      {percent_text(12.25), "12.3%"},
      {percent_text(99.89), "99.9%"},
      {percent_text(99.9), "Завершение..."},
      {format_eta(0), "00:00"},
      {format_eta(0.4), "00:00"},
      {format_eta(59.5), "01:00"},
      {format_eta(3600), "01:00:00"},
      {format_eta(86399), "23:59:59"},
      {format_eta(360000), "100:00:00"},
      {format_eta(-5), "00:00"},
      {format_speed(0), "—"},
      {format_speed(1023.4), "1023 B/s"},
      {format_speed(1023.6), "1024 B/s"},
      {format_speed(1024), "1 KB/s"},
      {format_speed(1536), "2 KB/s"},
      {format_speed(1048575), "1024 KB/s"},
      {format_speed(1048576), "1.0 MB/s"},
      {format_speed(1572864), "1.5 MB/s"},
      {format_speed(1073741824), "1.0 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(CliFormatTest, ProgressLines) {
  EXPECT_EQ(terminal_progress({42.5, 12, 1048576}), "42.5%  Осталось: 00:12  Скорость: 1.0 MB/s");
  EXPECT_EQ(terminal_progress({10, 0, 0}), "10.0%");
  // A remaining time that is infinite or absurdly large is never read into an integer as is.
  EXPECT_EQ(terminal_progress({10, std::numeric_limits<double>::infinity(), 0}), "10.0%");
  EXPECT_EQ(format_eta(std::numeric_limits<double>::infinity()), "00:00");
  EXPECT_EQ(format_eta(std::numeric_limits<double>::quiet_NaN()), "00:00");
  EXPECT_EQ(format_eta(1e300), "277777777777:46:40");
  EXPECT_EQ(terminal_progress({100, 5, 100}), "Завершение...");
}

TEST(CliFormatTest, FailureTextPointsAtTheLinesAboveInsteadOfTheLogMenu) {
  using download::DownloadError;
  using download::error::ProcessFailed;
  const std::string not_found =
      "Сервер вернул HTTP 404 Not Found: страница видео не найдена. Проверьте, что ссылка "
      "скопирована полностью и видео ещё существует.\n\nКод yt-dlp: 1. ";
  struct Case {
    DownloadError error;
    std::string window, terminal;
  };
  const Case cases[] = {
      {ProcessFailed{1, "ERROR: HTTP Error 404: Not Found"},
       not_found + "Подробности доступны в меню «Лог».",
       not_found + "Подробности — в строках выше."},
      // Without an explanation the downloader's text is in the message itself: nothing to change.
      {ProcessFailed{2, "ERROR: something odd"},
       "yt-dlp завершился с кодом 2. Проверьте ссылку и доступность видео.\n\n"
       "Подробности yt-dlp:\nERROR: something odd",
       "yt-dlp завершился с кодом 2. Проверьте ссылку и доступность видео.\n\n"
       "Подробности yt-dlp:\nERROR: something odd"},
      {ProcessFailed{3, std::nullopt},
       "yt-dlp завершился с кодом 3. Проверьте ссылку и доступность видео.",
       "yt-dlp завершился с кодом 3. Проверьте ссылку и доступность видео."},
      {download::error::Cancelled{}, "Загрузка отменена", "Загрузка отменена"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.window);
    EXPECT_EQ(failure_text(c.error), c.terminal);
  }
}

TEST(CliFormatTest, TerminalSafeTextShowsEveryControlByteAndKeepsTheRest) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"Кадрон — clip.mp4\tok", "Кадрон — clip.mp4\tok"},         // UTF-8 and tab stay
      {"a\x1b[2Jb", "a\\x1B[2Jb"},                                 // ESC
      {"bell\x07 cr\r nul" + std::string(1, '\0') + "!", "bell\\x07 cr\\x0D nul\\x00!"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\xC2\\x9B31m \\xC2\\x85"},  // CSI and NEL as characters
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},                         // U+00A0 is not a control
      {"bad \xff \x9b \xc0\x80 \xed\xa0\x80", "bad \\xFF \\x9B \\xC0\\x80 \\xED\\xA0\\x80"},
      {"cut \xd0", "cut \\xD0"},                                   // a sequence cut short
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},                     // four bytes, U+1F3AC
      // The line feeds between lines stay, so a failure text reads as the lines it has; what is
      // on each line is still shown.
      {"Не удалось скачать видео.\n\nПодробности yt-dlp:\nERROR: x",
       "Не удалось скачать видео.\n\nПодробности yt-dlp:\nERROR: x"},
      {"\n", "\n"},
      {"a\r\nb\n", "a\\x0D\nb\n"},
      {"\x1b\n\x1b[2J\n\xd0", "\\x1B\n\\x1B[2J\n\\xD0"},
      // Bidirectional embeddings, overrides and isolates: "clip\u202Egpj.exe" would read as
      // "clipexe.jpg".
      {"clip\u202Egpj.exe", "clip\\xE2\\x80\\xAEgpj.exe"},
      {"\u202A\u202B\u202C\u202D", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
      {"\u2066\u2067\u2068\u2069", "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
      // Their neighbours are shown as they are: a paragraph separator, a narrow no-break space,
      // an invisible times and the deprecated shaping controls.
      {"\u2029\u202F\u2062\u206A", "\u2029\u202F\u2062\u206A"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace kadr::cli
