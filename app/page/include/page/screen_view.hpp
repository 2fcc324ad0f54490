#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/page_state.hpp"

// What the screens show for a state: which parts are there, which controls are enabled, and the
// texts as they are drawn. The window applies these after every change and decides nothing itself.
namespace page {

// What the main button of the link row does when pressed.
enum class MainAction { Start, Cancel };

struct LinkRowView {
  bool editable = true;  // the link field; disabled while a download runs, still showing the link
  MainAction action = MainAction::Start;
  std::string_view button_text;  // "Скачать" or "Отмена"
  bool button_enabled = false;
};

struct ProgressView {
  std::optional<std::string> status;     // none when the status line is empty
  std::string percent;                   // "42.0%" or "Завершение..."
  std::optional<std::string> remaining;  // "Осталось: 01:15", only while running with a known time
  std::optional<std::string> speed;      // "Скорость: 2 KB/s", only while running with a known speed
  double bar_percent = 0;                // width of the fill, 0 to 100
};

struct ResultView {
  // After a completed download with a file: the saved path (label, path, "Скачать другое видео");
  // otherwise the status line.
  std::optional<std::string> saved_path;
  std::optional<std::string> status;
  std::optional<std::string> error;
};

struct DownloadScreenView {
  std::optional<LinkRowView> link_row;  // gone while a saved file is shown
  std::optional<ProgressView> progress;  // only while a download runs
  std::optional<ResultView> result;      // only while none runs
};

struct LogScreenView {
  bool open_file_visible = false;  // "Открыть файл лога", while the log file is known
  bool copy_enabled = false;       // "Скопировать лог", while there are lines
  bool shows_placeholder = true;   // "Лог пока пуст" instead of the text, while the text is empty
};

// "Скачать" is enabled only with a link; while a download runs the button cancels and is always
// enabled.
[[nodiscard]] bool can_start(const PageState& state);
[[nodiscard]] bool can_cancel(const PageState& state);
[[nodiscard]] bool can_copy_log(const PageState& state);

[[nodiscard]] ProgressView progress_view(const PageState& state);
[[nodiscard]] DownloadScreenView download_screen_view(const PageState& state);
[[nodiscard]] LogScreenView log_screen_view(const PageState& state);

// What "Скопировать лог" puts on the clipboard: the whole log text; nothing for an empty text.
[[nodiscard]] std::optional<std::string_view> log_text_to_copy(const PageState& state);

}  // namespace page
