#pragma once

// Small widgets that paint what a style sheet cannot: the page's glow, the card with its shadow,
// the rounded panels, the progress bar, the close button's cross, text at the page's line heights
// and the log area.

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QProgressBar>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <utility>

class QTextLayout;

namespace kadr::shell {

// The page behind one screen: the background with its glow, and the card holding `content`
// centred in a column at most `max_width` wide, with the page frame's padding around it. The
// card's width follows the page's and never its content's: nothing the card holds can make the
// page wider than the window.
class PageFrame : public QWidget {
  Q_OBJECT
 public:
  PageFrame(QWidget* content, int max_width, QWidget* parent = nullptr);
  QWidget* card() const { return card_; }
  // Called with the page's size whenever it changes.
  void on_resize(std::function<void(QSize)> handler) { on_resize_ = std::move(handler); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* card_;
  std::function<void(QSize)> on_resize_;
};

// A text of the screens: its lines stand the page's line height apart (1rem for 0.75rem text,
// 1.25rem for 0.875rem, 2.25rem for 1.875rem), each centred in its line, and with word wrap a word
// wider than the label breaks anywhere, so that the label can be as narrow as one character.
// Still a QLabel, so assistive technology reads it as one, with its text.
class PageLabel : public QLabel {
  Q_OBJECT
 public:
  explicit PageLabel(QWidget* parent = nullptr);
  // The distance between two lines, from the font's size.
  int line_pitch() const;
  // The lines the text takes at `width`.
  int line_count(int width) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Breaks the text into lines of `width` (unbroken but at line feeds when `wrap` is false), each
  // placed in its line.
  void lay_out(QTextLayout& layout, qreal width, bool wrap) const;

  // The last line count asked for: heightForWidth is asked often, with the same width.
  mutable QString counted_text_;
  mutable QFont counted_font_;
  mutable int counted_width_ = -1;
  mutable int counted_lines_ = 0;
};

// The log's text area: monospaced 0.75rem lines 1.5rem apart, on the log surface with its border
// and 1rem padding. Lines wider than the area wrap, a word wider than the area anywhere. Its
// height follows its text from 20rem up to the window's height minus 16rem, past which the text
// scrolls inside it.
class LogArea : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogArea(QWidget* parent = nullptr);
  // The distance between two lines.
  static int line_pitch();
  // The height of the window's content area, which bounds the area's.
  void set_window_height(int height);

 protected:
  // The frame, with its border accent light while the keyboard's focus is here, as the other
  // controls show theirs.
  bool event(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The height the area takes for its text now, between its least and its most.
  int wanted_height();
  void fit_height();

  int window_height_ = 0;
};

// A rounded surface with a 1px border (the card, the panels).
class Surface : public QWidget {
  Q_OBJECT
 public:
  Surface(QColor fill, QColor border, int radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  QColor border_;
  int radius_;
};

// The progress bar: a fully rounded track and its fill, whose width follows the value over
// 300 ms on the page's ease curve. A QProgressBar underneath, so assistive technology reads it as a
// progress bar with its value.
class ProgressTrack : public QProgressBar {
  Q_OBJECT
 public:
  explicit ProgressTrack(QWidget* parent = nullptr);
  // 0 to 100; larger values fill the track.
  void set_percent(double percent);
  double percent() const { return target_; }
  // The fill's width as drawn now, 0 to 1.
  double drawn_fraction() const { return drawn_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation animation_;
  double target_ = 0;
  double drawn_ = 0;
};

// Hover colours fade in and out over 150 ms: a widget asks for its colour between the two ends.
// It follows the pointer entering and leaving `widget` by itself, and a widget that is disabled
// under the pointer loses its hover look.
class HoverFade : public QObject {
  Q_OBJECT
 public:
  explicit HoverFade(QWidget* widget);
  // `rest` blended toward `hovered` as far as the fade has come.
  QColor blend(const QColor& rest, const QColor& hovered) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void set_hovered(bool hovered);

  QVariantAnimation animation_;
  double level_ = 0;
};

// A button drawn by itself in one of the screens' looks: the main button, the outlined
// "Скачать другое видео", and the text-only buttons of the log screen.
class PaintedButton : public QPushButton {
  Q_OBJECT
 public:
  struct Look {
    QColor fill, hover_fill, border, hover_border, text, hover_text;
    QColor disabled_fill, disabled_text;
    int radius = 0;
    int padding_across = 0;
    int padding_down = 0;
    bool focus_border = true;  // the border turns accent light while it has the keyboard focus
  };
  PaintedButton(const QString& text, Look look, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  HoverFade fade_;
};

// The saved file: one line of link-coloured text, cut with an ellipsis at the end when it does
// not fit; a click reveals it. Its accessible name is the whole path.
class PathLink : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PathLink(QWidget* parent = nullptr);
  void set_path(const QString& path);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  HoverFade fade_;
};

// A square button with a cross drawn in it.
class CrossButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit CrossButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  HoverFade fade_;
};

}  // namespace kadr::shell
