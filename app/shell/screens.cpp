#include "screens.hpp"

#include <QAccessible>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>

#include "accessibility.hpp"
#include "link_field.hpp"
#include "look.hpp"
#include "page/texts.hpp"
#include "painted.hpp"

namespace kadr::shell {
namespace {

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* text_label(const QString& name, int pixels, const QColor& colour, QWidget* parent,
                   int weight = QFont::Normal) {
  auto* label = new PageLabel(parent);
  label->setObjectName(name);
  label->setFont(ui_font(pixels, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

// A label whose text is `text`, shown only when there is one.
void show_text(QLabel* label, const std::optional<std::string>& text) {
  label->setVisible(text.has_value());
  if (text) {
    const QString value = q(*text);
    if (label->text() != value) label->setText(value);
  }
}

PaintedButton::Look main_button_look(const Colours& c) {
  return {.fill = c.accent, .hover_fill = c.accent_light, .border = Qt::transparent,
          .hover_border = Qt::transparent, .text = c.darkest, .hover_text = c.darkest,
          .disabled_fill = c.control_border, .disabled_text = c.muted_text, .radius = rem(0.75),
          .padding_across = rem(1.25), .padding_down = rem(0.75), .focus_border = true};
}

PaintedButton::Look outlined_button_look(const Colours& c) {
  QColor clear = c.hover_fill;
  clear.setAlpha(0);
  return {.fill = clear, .hover_fill = c.hover_fill, .border = c.control_border,
          .hover_border = c.dim_hover_border, .text = c.secondary_text, .hover_text = c.heading,
          .disabled_fill = clear, .disabled_text = c.muted_text, .radius = rem(0.75),
          .padding_across = rem(1), .padding_down = rem(0.625), .focus_border = true};
}

PaintedButton::Look text_button_look(const Colours& c) {
  return {.fill = Qt::transparent, .hover_fill = Qt::transparent, .border = Qt::transparent,
          .hover_border = Qt::transparent, .text = c.muted_text, .hover_text = c.secondary_text,
          .disabled_fill = Qt::transparent, .disabled_text = c.faint_text, .radius = 0,
          .padding_across = 0, .padding_down = 0, .focus_border = false};
}

// What a screen reader says of the result panel: its lines, as shown.
QString announcement(const page::ResultView& result) {
  QStringList lines;
  if (result.saved_path) lines << q(page::texts::kSavedLabel) + u' ' + q(*result.saved_path);
  if (result.status && !result.status->empty()) lines << q(*result.status);
  if (result.error) lines << q(*result.error);
  return lines.join(QChar::LineFeed);
}

}  // namespace

DownloadScreen::DownloadScreen(page::PageModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("download-screen"));
  const Colours& c = colours();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* heading = text_label(QStringLiteral("heading"), rem(1.875), c.heading, this, QFont::DemiBold);
  heading->setText(q(page::texts::kProductName));
  heading->setAccessibleName(heading->text());
  layout->addWidget(heading);
  layout->addSpacing(rem(0.5));
  auto* subtitle = text_label(QStringLiteral("subtitle"), rem(0.875), c.muted_text, this);
  subtitle->setText(q(page::texts::kSubtitle));
  layout->addWidget(subtitle);
  layout->addSpacing(rem(2));

  auto* stack = new QVBoxLayout;
  stack->setSpacing(rem(1.25));
  layout->addLayout(stack);

  // The link row.
  link_row_ = new QWidget(this);
  link_layout_ = new QBoxLayout(QBoxLayout::TopToBottom, link_row_);
  link_layout_->setContentsMargins(0, 0, 0, 0);
  link_layout_->setSpacing(rem(0.5));
  link_ = new LinkField(link_row_);
  link_->setObjectName(QStringLiteral("link"));
  link_->setPlaceholderText(q(page::texts::kLinkPlaceholder));
  // A line field has no visible name of its own: assistive technology reads the placeholder's.
  link_->setAccessibleName(q(page::texts::kLinkPlaceholder));
  link_->setFont(ui_font(rem(0.875)));
  // Its height as the page adds it up: the 1.25rem line, 0.75rem of padding above and below, and
  // the border; QLineEdit keeps 2px of its own inside the padding across.
  link_->setStyleSheet(
      QStringLiteral("QLineEdit#link { background: %1; color: %2; border: 1px solid %3;"
                     " border-radius: %4px; padding: %5px %6px; }"
                     "QLineEdit#link:focus { border-color: %7; }"
                     "QLineEdit#link:disabled { color: %8; }")
          .arg(css(c.field_surface), css(c.primary_text), css(c.field_border))
          .arg(rem(0.75))
          .arg(rem(0.75))
          .arg(rem(1) - 2)
          .arg(css(c.accent_light), css(c.muted_text)));
  link_->setFixedHeight(line_height(rem(0.875)) + 2 * rem(0.75) + 2);
  button_ = new PaintedButton(QString(), main_button_look(c), link_row_);
  button_->setObjectName(QStringLiteral("main-button"));
  button_->setFont(ui_font(rem(0.875), QFont::Medium));
  // Side by side, the two stand equally high, whichever is taller by itself.
  link_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  button_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  link_layout_->addWidget(link_, 1);
  link_layout_->addWidget(button_);
  stack->addWidget(link_row_);

  // textChanged, not textEdited: assistive technology sets the text without typing it.
  connect(link_, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_.on_url_change(text.toStdString()); });
  connect(link_, &QLineEdit::returnPressed, this, [this] { model_.on_link_entered(); });
  connect(button_, &QPushButton::clicked, this, [this] {
    // The action drawn on the button is the one the user saw.
    if (drawn_action_ == page::MainAction::Cancel) {
      model_.on_cancel();
    } else {
      model_.on_start();
    }
  });

  // The progress panel.
  progress_panel_ = new Surface(c.panel_surface, c.panel_border, rem(1), this);
  progress_panel_->setObjectName(QStringLiteral("progress-panel"));
  auto* progress = new QVBoxLayout(progress_panel_);
  progress->setContentsMargins(rem(1.25), rem(1.25), rem(1.25), rem(1.25));
  progress->setSpacing(rem(0.75));
  progress_status_ = text_label(QStringLiteral("progress-status"), rem(0.875), c.muted_text, progress_panel_);
  progress->addWidget(progress_status_);
  auto* figures = new QHBoxLayout;
  figures->setSpacing(rem(1));
  percent_ = text_label(QStringLiteral("percent"), rem(0.875), c.primary_text, progress_panel_, QFont::Medium);
  percent_->setWordWrap(false);
  remaining_ = text_label(QStringLiteral("remaining"), rem(0.875), c.muted_text, progress_panel_);
  remaining_->setFont(mono_font(rem(0.875)));
  remaining_->setWordWrap(false);
  figures->addWidget(percent_);
  figures->addStretch(1);
  figures->addWidget(remaining_);
  progress->addLayout(figures);
  bar_ = new ProgressTrack(progress_panel_);
  bar_->setAccessibleName(q(page::texts::kProgressBarName));
  progress->addWidget(bar_);
  speed_ = text_label(QStringLiteral("speed"), rem(0.75), c.muted_text, progress_panel_);
  progress->addWidget(speed_);
  stack->addWidget(progress_panel_);

  // The result panel.
  result_panel_ = new Surface(c.panel_surface, c.panel_border, rem(1), this);
  result_panel_->setObjectName(QStringLiteral("result-panel"));
  result_panel_->setMinimumHeight(rem(6));
  // What the panel says is announced when it appears at the end of a download, and when it
  // changes while shown (a failed reveal under the saved file).
  mark_as_alert(result_panel_);
  auto* result = new QVBoxLayout(result_panel_);
  result->setContentsMargins(rem(1.25), rem(1.25), rem(1.25), rem(1.25));
  result->setSpacing(rem(0.5));
  result->addStretch(1);
  saved_ = new QWidget(result_panel_);
  auto* saved = new QVBoxLayout(saved_);
  saved->setContentsMargins(0, 0, 0, 0);
  saved->setSpacing(0);
  auto* saved_label = text_label(QStringLiteral("saved-label"), rem(0.875), c.muted_text, saved_);
  saved_label->setText(q(page::texts::kSavedLabel));
  saved->addWidget(saved_label);
  saved->addSpacing(rem(0.25));
  saved_path_ = new PathLink(saved_);
  saved->addWidget(saved_path_);
  saved->addSpacing(rem(1));
  another_ = new PaintedButton(q(page::texts::kDownloadAnotherButton), outlined_button_look(c), saved_);
  another_->setObjectName(QStringLiteral("download-another"));
  another_->setFont(ui_font(rem(0.875), QFont::Medium));
  saved->addWidget(another_, 0, Qt::AlignLeft);
  result->addWidget(saved_);
  result_status_ = text_label(QStringLiteral("result-status"), rem(0.875), c.muted_text, result_panel_);
  result->addWidget(result_status_);
  error_ = text_label(QStringLiteral("error"), rem(0.75), c.error, result_panel_);
  result->addWidget(error_);
  result->addStretch(1);
  stack->addWidget(result_panel_);
  layout->addStretch(1);

  connect(saved_path_, &PathLink::clicked, this,
          [this] { model_.on_reveal_file(saved_path_->text().toStdString()); });
  connect(another_, &QPushButton::clicked, this, [this] {
    model_.on_download_another();
    // The next link goes where the cursor already stands.
    link_->setFocus(Qt::OtherFocusReason);
  });
  refresh();
}

void DownloadScreen::set_wide(bool wide) {
  link_layout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void DownloadScreen::refresh() {
  const page::DownloadScreenView view = page::download_screen_view(model_.state());
  const bool was_running = drawn_running_;
  drawn_running_ = view.progress.has_value();
  draw_link_row(view);
  draw_progress(view);
  const bool announce = draw_result(view);
  follow_focus(view, was_running);
  // Told once more as the last thing: a screen reader speaks the new focus, which may cut short
  // what it was saying, and then how the download ended.
  if (announce && result_panel_->isVisible()) {
    QAccessibleEvent told(result_panel_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&told);
  }
}

void DownloadScreen::draw_link_row(const page::DownloadScreenView& view) {
  link_row_->setVisible(view.link_row.has_value());
  if (!view.link_row) return;
  const QString url = QString::fromStdString(model_.state().url);
  if (link_->text() != url) link_->setText(url);
  link_->setEnabled(view.link_row->editable);
  drawn_action_ = view.link_row->action;
  button_->setText(q(view.link_row->button_text));
  button_->setEnabled(view.link_row->button_enabled);
  button_->setCursor(view.link_row->button_enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
}

void DownloadScreen::draw_progress(const page::DownloadScreenView& view) {
  progress_panel_->setVisible(view.progress.has_value());
  if (!view.progress) {
    bar_->set_percent(0);
    return;
  }
  show_text(progress_status_, view.progress->status);
  percent_->setText(QString::fromStdString(view.progress->percent));
  show_text(remaining_, view.progress->remaining);
  show_text(speed_, view.progress->speed);
  bar_->set_percent(view.progress->bar_percent);
}

bool DownloadScreen::draw_result(const page::DownloadScreenView& view) {
  bool announce = false;
  if (view.result) {
    saved_->setVisible(view.result->saved_path.has_value());
    if (view.result->saved_path) {
      const QString path = QString::fromStdString(*view.result->saved_path);
      if (saved_path_->text() != path) saved_path_->set_path(path);
    }
    show_text(result_status_, view.result->status);
    show_text(error_, view.result->error);
    // Named before the panel shows, so that it appears saying what it shows.
    const QString said = announcement(*view.result);
    announce = result_panel_->accessibleName() != said;
    if (announce) result_panel_->setAccessibleName(said);
  }
  result_panel_->setVisible(view.result.has_value());
  return announce;
}

// While a download runs the button holds the focus, as the field is disabled. At the end the
// focus goes where the next step is: after a failure or a cancel back to the field, where Enter
// starts again; after a saved file (the button is gone with its row) to "Скачать другое видео".
// Focus moved elsewhere meanwhile stays where it is.
void DownloadScreen::follow_focus(const page::DownloadScreenView& view, bool was_running) {
  if (was_running && !drawn_running_) {
    const QWidget* last = focusWidget();
    if (last == nullptr || last == button_) {
      focus_after_download_ = view.link_row ? static_cast<QWidget*>(link_) : another_;
    }
  }
  if (focus_after_download_ != nullptr && isVisible()) focus_next_step();
}

void DownloadScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A download that ended while the log screen was shown.
  if (focus_after_download_ != nullptr) focus_next_step();
}

void DownloadScreen::focus_next_step() {
  QWidget* next = std::exchange(focus_after_download_, nullptr);
  if (next->isVisible() && next->isEnabled()) next->setFocus(Qt::OtherFocusReason);
}

LogScreen::LogScreen(page::PageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("log-screen"));
  const Colours& c = colours();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(rem(1));
  auto* heading = text_label(QStringLiteral("log-heading"), rem(1.875), c.heading, this, QFont::DemiBold);
  heading->setText(q(page::texts::kLogHeading));
  heading->setWordWrap(false);
  header->addWidget(heading, 0, Qt::AlignVCenter);
  header->addStretch(1);
  close_ = new CrossButton(this);
  close_->setObjectName(QStringLiteral("close-log"));
  close_->setAccessibleName(q(page::texts::kCloseLog));
  close_->setToolTip(q(page::texts::kCloseLog));
  header->addWidget(close_, 0, Qt::AlignVCenter);
  layout->addLayout(header);
  layout->addSpacing(rem(2));

  auto* actions = new QHBoxLayout;
  actions->setSpacing(rem(1));
  open_file_ = new PaintedButton(q(page::texts::kOpenLogFile), text_button_look(c), this);
  open_file_->setObjectName(QStringLiteral("open-log-file"));
  copy_ = new PaintedButton(q(page::texts::kCopyLog), text_button_look(c), this);
  copy_->setObjectName(QStringLiteral("copy-log"));
  for (QPushButton* button : {open_file_, copy_}) {
    button->setFont(ui_font(rem(0.875)));
    actions->addWidget(button);
  }
  actions->addStretch(1);
  layout->addLayout(actions);
  layout->addSpacing(rem(1));

  text_ = new LogArea(this);
  text_->setObjectName(QStringLiteral("log-text"));
  text_->setAccessibleName(q(page::texts::kLogAreaName));
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
  text_->setPlaceholderText(q(page::texts::kEmptyLog));
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(text_, 1);

  connect(close_, &CrossButton::clicked, this, [this] { model_.on_close_log(); });
  // Escape closes the screen as the button does, wherever the focus stands on it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { model_.on_close_log(); });
  connect(open_file_, &QPushButton::clicked, this, [this] {
    if (const auto& path = model_.state().log_path) model_.on_reveal_log_file(*path);
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    // A failed clipboard write is not reported.
    if (const auto text = page::log_text_to_copy(model_.state())) {
      QGuiApplication::clipboard()->setText(q(*text));
    }
  });
  refresh();
}

void LogScreen::set_window_height(int height) {
  text_->set_window_height(height);
}

void LogScreen::refresh() {
  const page::LogScreenView view = page::log_screen_view(model_.state());
  open_file_->setVisible(view.open_file_visible);
  copy_->setEnabled(view.copy_enabled);
  copy_->setCursor(view.copy_enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  draw_new_lines();
}

void LogScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  draw_new_lines();
}

void LogScreen::draw_new_lines() {
  // Lines are drawn only while the screen is shown: a hidden text area would tell assistive
  // technology of every batch of lines (text inserted, caret moved), which a screen reader may
  // speak while the download screen is in front. The screen draws what it missed as it shows.
  if (!isVisible()) return;
  const page::LogLines& lines = model_.state().log_lines;
  if (lines.generation() != drawn_generation_ || lines.size() < drawn_lines_) {
    text_->clear();
    drawn_lines_ = 0;
    drawn_generation_ = lines.generation();
  }
  if (lines.size() == drawn_lines_) return;
  // Appended through a cursor of its own, so the view keeps its place: the area never scrolls by
  // itself when lines arrive.
  QScrollBar* scroll = text_->verticalScrollBar();
  const int kept = scroll->value();
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  const std::string_view added = lines.text_from(drawn_lines_);
  QString text = q(added);
  if (drawn_lines_ > 0) text.prepend(QChar::LineFeed);
  cursor.insertText(text);
  drawn_lines_ = lines.size();
  scroll->setValue(kept);
}

}  // namespace kadr::shell
