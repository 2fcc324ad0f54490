#pragma once

// The two screens. They keep no state of their own: refresh() draws them from the page model,
// and every click or edit goes straight to the model's actions.

#include <QWidget>

#include <cstddef>
#include <cstdint>

#include "page/page_model.hpp"
#include "page/screen_view.hpp"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kadr::shell {

class CrossButton;
class LogArea;
class PathLink;
class ProgressTrack;
class Surface;

class DownloadScreen : public QWidget {
  Q_OBJECT
 public:
  DownloadScreen(page::PageModel& model, QWidget* parent = nullptr);
  void refresh();
  // The page is at least 48rem wide: the link field and the button stand side by side.
  void set_wide(bool wide);

  QLineEdit* link_field() const { return link_; }
  QPushButton* main_button() const { return button_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The parts of refresh(), in its order.
  void draw_link_row(const page::DownloadScreenView& view);
  void draw_progress(const page::DownloadScreenView& view);
  // Gives whether the result's announcement changed.
  bool draw_result(const page::DownloadScreenView& view);
  void follow_focus(const page::DownloadScreenView& view, bool was_running);
  void focus_next_step();

  page::PageModel& model_;
  QWidget* link_row_;
  QBoxLayout* link_layout_;
  QLineEdit* link_;
  QPushButton* button_;
  Surface* progress_panel_;
  QLabel* progress_status_;
  QLabel* percent_;
  QLabel* remaining_;
  ProgressTrack* bar_;
  QLabel* speed_;
  Surface* result_panel_;
  QWidget* saved_;
  PathLink* saved_path_;
  QPushButton* another_;
  QLabel* result_status_;
  QLabel* error_;
  page::MainAction drawn_action_ = page::MainAction::Start;
  bool drawn_running_ = false;
  // Takes the focus as soon as it can: a download ended with the focus on the button.
  QWidget* focus_after_download_ = nullptr;
};

class LogScreen : public QWidget {
  Q_OBJECT
 public:
  LogScreen(page::PageModel& model, QWidget* parent = nullptr);
  void refresh();
  // The window's height bounds the text area's.
  void set_window_height(int height);

  LogArea* text_area() const { return text_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void draw_new_lines();

  page::PageModel& model_;
  CrossButton* close_;
  QPushButton* open_file_;
  QPushButton* copy_;
  LogArea* text_;
  // What the text area shows already: the first `drawn_lines_` lines of this generation.
  std::size_t drawn_lines_ = 0;
  std::uint64_t drawn_generation_ = 0;
};

}  // namespace kadr::shell
