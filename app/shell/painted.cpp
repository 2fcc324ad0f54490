#include "painted.hpp"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextDocumentLayout>
#include <QRadialGradient>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "accessibility.hpp"
#include "look.hpp"

namespace kadr::shell {
namespace {

// The card's shadow: 25px down, 50px blur, spread -12px. Drawn as rings of falling opacity around
// the card's shape, which looks the same as a blur at this softness and costs no image.
void paint_shadow(QPainter& painter, QRectF card, qreal radius) {
  constexpr qreal kOffset = 25;
  constexpr qreal kBlur = 50;
  constexpr qreal kSpread = -12;
  constexpr int kSteps = 24;
  const QRectF core = card.translated(0, kOffset).adjusted(-kSpread, -kSpread, kSpread, kSpread);
  QColor colour = colours().shadow;
  const double total = colour.alphaF();
  painter.setPen(Qt::NoPen);
  for (int step = kSteps; step >= 1; --step) {
    // Each ring is a little larger and fainter; together they fade from the full colour at the
    // core to nothing at blur/2 beyond it.
    const qreal grow = kBlur / 2 * step / kSteps;
    const double t = static_cast<double>(step) / kSteps;
    colour.setAlphaF(static_cast<float>(total * (1 - t) * 2.0 / kSteps * 1.5));
    painter.setBrush(colour);
    painter.drawRoundedRect(core.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
  }
}

// The page frame's column: a vertical box whose widgets narrower than it (the card, held to its
// maximum width) stand in its middle, where a box layout alone would put them at its left. Its
// height for a width counts each widget at the width it gets, no wider than its most: a box
// layout counts them at its own width, so that a card of wrapped text held narrower than the page
// would be given the height of its text laid out wider, and cut.
class Column : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;

  void setGeometry(const QRect& rect) override {
    QVBoxLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    for (int index = 0; index < count(); ++index) {
      QWidget* widget = itemAt(index)->widget();
      if (widget == nullptr || widget->isHidden()) continue;
      QRect placed = widget->geometry();
      placed.moveLeft(inner.left() + (inner.width() - placed.width()) / 2);
      widget->setGeometry(placed);
    }
  }
  int heightForWidth(int width) const override { return height_for(width, false); }
  int minimumHeightForWidth(int width) const override { return height_for(width, true); }

 private:
  int height_for(int width, bool least) const {
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right();
    int height = margins.top() + margins.bottom();
    int shown = 0;
    for (int index = 0; index < count(); ++index) {
      QLayoutItem* item = itemAt(index);
      if (item->isEmpty()) continue;
      const int across = std::clamp(inner, item->minimumSize().width(), item->maximumSize().width());
      if (item->hasHeightForWidth()) {
        height += least ? item->minimumHeightForWidth(across) : item->heightForWidth(across);
      } else {
        height += least ? item->minimumSize().height() : item->sizeHint().height();
      }
      if (shown++ > 0) height += spacing();
    }
    return height;
  }
};

}  // namespace

PageFrame::PageFrame(QWidget* content, int max_width, QWidget* parent)
    : QWidget(parent),
      card_(new Surface(colours().card_surface, colours().card_border, rem(1.5), this)) {
  setObjectName(QStringLiteral("page-frame"));
  auto* card_layout = new QVBoxLayout(card_);
  card_layout->setContentsMargins(rem(2), rem(2), rem(2), rem(2));
  card_layout->addWidget(content);

  // The column: as wide as the page allows up to its most, centred across, the card centred down
  // it. The margins are fixed: were they computed from the page's width, a card wider than its
  // place would widen the page, which would widen the margins, and so on without end.
  card_->setMaximumWidth(max_width);
  auto* layout = new Column(this);
  layout->setContentsMargins(rem(1.5), rem(2.5), rem(1.5), rem(2.5));
  layout->addStretch(1);
  layout->addWidget(card_);
  layout->addStretch(1);
}

bool PageFrame::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Laid out anew: a text that wraps into more lines makes the page higher for the same width, which
  // changes no minimum size, so the scroll area holding the page would not know. It sizes the page
  // again now, in this pass.
  if (event->type() == QEvent::LayoutRequest) {
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up)) {
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(area, &request);
        break;
      }
    }
  }
  return handled;
}

void PageFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_resize_) on_resize_(size());
}

void PageFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const Colours& c = colours();
  painter.fillRect(rect(), c.background);
  // The glow: centred on the middle of the top edge, gone at 40% of the way to the farthest corner.
  const QPointF centre(width() / 2.0, 0);
  const qreal farthest = std::hypot(width() / 2.0, static_cast<qreal>(height()));
  QRadialGradient glow(centre, farthest * 0.4);
  glow.setColorAt(0, c.glow);
  QColor clear = c.glow;
  clear.setAlpha(0);
  glow.setColorAt(1, clear);
  painter.fillRect(rect(), glow);
  paint_shadow(painter, QRectF(card_->geometry()), rem(1.5));
}

Surface::Surface(QColor fill, QColor border, int radius, QWidget* parent)
    : QWidget(parent), fill_(fill), border_(border), radius_(radius) {}

void Surface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(border_, 1));
  painter.setBrush(fill_);
  // The border's line sits inside the widget: inset by half a pixel.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

PageLabel::PageLabel(QWidget* parent) : QLabel(parent) {
  // The text is shown as it is: a failure's text that looks like markup stays text.
  setTextFormat(Qt::PlainText);
}

int PageLabel::line_pitch() const { return line_height(font().pixelSize()); }

void PageLabel::lay_out(QTextLayout& layout, qreal width, bool wrap) const {
  QString shown = text();
  shown.replace(QChar::LineFeed, QChar::LineSeparator);
  layout.setText(shown);
  layout.setFont(font());
  QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
  option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::ManualWrap);
  layout.setTextOption(option);
  const int pitch = line_pitch();
  layout.beginLayout();
  for (int index = 0;; ++index) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max<qreal>(width, 1));
    // Centred in its line, as a line height centres text.
    line.setPosition(QPointF(0, index * pitch + (pitch - line.height()) / 2));
  }
  layout.endLayout();
}

int PageLabel::line_count(int width) const {
  if (text().isEmpty()) return 0;
  if (width != counted_width_ || text() != counted_text_ || font() != counted_font_) {
    QTextLayout layout;
    lay_out(layout, width, wordWrap());
    counted_text_ = text();
    counted_font_ = font();
    counted_width_ = width;
    counted_lines_ = layout.lineCount();
  }
  return counted_lines_;
}

QSize PageLabel::sizeHint() const {
  // As wide as its longest line, but a wrapped text asks for no more than about 80 characters.
  QTextLayout layout;
  lay_out(layout, 1, false);
  qreal natural = 0;
  for (int index = 0; index < layout.lineCount(); ++index) {
    natural = std::max(natural, layout.lineAt(index).naturalTextWidth());
  }
  int width = static_cast<int>(std::ceil(natural));
  if (wordWrap()) width = std::min(width, 80 * QFontMetrics(font()).averageCharWidth());
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(),
          std::max(1, line_count(width)) * line_pitch() + margins.top() + margins.bottom()};
}

QSize PageLabel::minimumSizeHint() const {
  if (!wordWrap()) return sizeHint();
  // One character a line at the narrowest.
  const QMargins margins = contentsMargins();
  return {QFontMetrics(font()).maxWidth() + margins.left() + margins.right(),
          line_pitch() + margins.top() + margins.bottom()};
}

int PageLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int inner = width - margins.left() - margins.right();
  return std::max(1, line_count(inner)) * line_pitch() + margins.top() + margins.bottom();
}

void PageLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  QTextLayout layout;
  lay_out(layout, area.width(), wordWrap());
  const int height = layout.lineCount() * line_pitch();
  qreal top = area.top();
  if (alignment() & Qt::AlignBottom) {
    top = area.bottom() + 1 - height;
  } else if (alignment() & Qt::AlignVCenter) {
    top += (area.height() - height) / 2.0;
  }
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  layout.draw(&painter, QPointF(area.left(), top));
}

namespace {

// The log's lines: a plain text layout whose lines stand a fixed distance apart, each centred in
// its line. QPlainTextEdit keeps a line's natural height and takes no line height from the block
// format (only a QTextEdit's layout does, and it is too slow for a log of 100,000 lines), so the
// lines it has laid out are moved to their places here, and a block is as high as its lines.
class SpacedLines : public QPlainTextDocumentLayout {
 public:
  SpacedLines(QTextDocument* document, int pitch) : QPlainTextDocumentLayout(document), pitch_(pitch) {}

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    QRectF bounds = QPlainTextDocumentLayout::blockBoundingRect(block);  // laid out when it was not
    QTextLayout* layout = block.layout();
    const int lines = layout != nullptr && block.isVisible() ? layout->lineCount() : 0;
    if (lines == 0) return bounds;
    // Laid out anew since it was last placed: the last line is not where it belongs.
    QTextLine last = layout->lineAt(lines - 1);
    if (std::abs(last.y() - place(lines - 1, last)) > 0.01) {
      for (int index = 0; index < lines; ++index) {
        QTextLine line = layout->lineAt(index);
        line.setPosition(QPointF(line.x(), place(index, line)));
      }
    }
    bounds.setHeight(lines * pitch_ + (block.next().isValid() ? 0 : document()->documentMargin()));
    return bounds;
  }

 private:
  qreal place(int index, const QTextLine& line) const { return index * pitch_ + (pitch_ - line.height()) / 2; }

  int pitch_;
};

// Border and padding around the log's text: the padding is the style sheet's and the document's
// margin together. QPlainTextEdit counts a line as wide as its text and a margin of 4 on either
// side; with any other margin a line that fills the width would make the area scroll sideways.
constexpr int kLogBorder = 1;
constexpr int kLogMargin = 4;
constexpr int kLogPadding = rem(1) - kLogMargin;

}  // namespace

LogArea::LogArea(QWidget* parent) : QPlainTextEdit(parent) {
  auto* lines = new QTextDocument(this);
  lines->setDocumentLayout(new SpacedLines(lines, line_pitch()));
  lines->setDocumentMargin(kLogMargin);
  setDocument(lines);
  const Colours& c = colours();
  setFont(mono_font(rem(0.75)));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: %3px solid %4;"
                               " border-radius: %5px; padding: %6px; }")
                    .arg(css(c.log_surface), css(c.log_text))
                    .arg(kLogBorder)
                    .arg(css(c.panel_border))
                    .arg(rem(0.75))
                    .arg(kLogPadding));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(lines, &QTextDocument::contentsChanged, this, &LogArea::fit_height);
  fit_height();
}

int LogArea::line_pitch() { return rem(1.5); }

void LogArea::set_window_height(int height) {
  window_height_ = height;
  fit_height();
}

int LogArea::wanted_height() {
  const int least = rem(20);
  const int most = std::max(least, window_height_ - rem(16));
  const int around = 2 * (kLogBorder + kLogPadding);
  // The text's height, measured only as far as the most: a long log costs no more than a short one.
  // The last block counts the margin below the text; the one above is added here.
  int text = kLogMargin;
  for (QTextBlock block = document()->firstBlock(); block.isValid() && around + text <= most;
       block = block.next()) {
    text += static_cast<int>(std::ceil(blockBoundingRect(block).height()));
  }
  return std::clamp(around + text, least, most);
}

void LogArea::fit_height() {
  const int wanted = wanted_height();
  if (minimumHeight() != wanted || maximumHeight() != wanted) setFixedHeight(wanted);
}

void LogArea::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Another width wraps the lines anew.
  fit_height();
}

bool LogArea::event(QEvent* event) {
  const bool handled = QPlainTextEdit::event(event);
  if (event->type() == QEvent::Paint && shows_focus(this)) {
    // Over the style sheet's border, on the same line.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colours().accent_light, kLogBorder));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = kLogBorder / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), rem(0.75), rem(0.75));
  }
  return handled;
}

void LogArea::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  update();
}

void LogArea::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  update();
}

void LogArea::paintEvent(QPaintEvent* event) {
  if (!document()->isEmpty() || placeholderText().isEmpty()) {
    QPlainTextEdit::paintEvent(event);
    return;
  }
  // The placeholder in the first line, where a line of the log would stand.
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  painter.setFont(font());
  painter.drawText(QRect(kLogMargin, kLogMargin, viewport()->width() - 2 * kLogMargin, line_pitch()),
                   Qt::AlignLeft | Qt::AlignVCenter, placeholderText());
}

ProgressTrack::ProgressTrack(QWidget* parent) : QProgressBar(parent) {
  setObjectName(QStringLiteral("progress-bar"));
  setRange(0, 100);
  setTextVisible(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(rem(0.75));
  animation_.setDuration(300);
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.4, 0), QPointF(0.2, 1), QPointF(1, 1));
  animation_.setEasingCurve(curve);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    drawn_ = value.toDouble();
    update();
  });
}

void ProgressTrack::set_percent(double percent) {
  if (!std::isfinite(percent)) percent = 0;
  if (percent == target_) return;
  target_ = percent;
  const double fraction = std::clamp(percent / 100.0, 0.0, 1.0);
  animation_.stop();
  if (!isVisible()) {
    drawn_ = fraction;  // nothing to watch: the bar simply stands there when shown
  } else {
    animation_.setStartValue(drawn_);
    animation_.setEndValue(fraction);
    animation_.start();
  }
  setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0))));
  update();
}

QSize ProgressTrack::sizeHint() const { return {rem(10), rem(0.75)}; }

void ProgressTrack::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = rect();
  const qreal radius = track.height() / 2;
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  painter.setClipPath(clip);
  painter.fillPath(clip, colours().panel_border);
  if (drawn_ > 0) {
    const QRectF fill(track.left(), track.top(), track.width() * drawn_, track.height());
    QPainterPath bar;
    bar.addRoundedRect(fill, radius, radius);
    painter.fillPath(bar, colours().accent_light);
  }
}

HoverFade::HoverFade(QWidget* widget) : QObject(widget) {
  widget->installEventFilter(this);
  animation_.setDuration(150);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, widget, [this, widget](const QVariant& value) {
    level_ = value.toDouble();
    widget->update();
  });
}

void HoverFade::set_hovered(bool hovered) {
  animation_.setDirection(hovered ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
  if (animation_.state() != QAbstractAnimation::Running) {
    // From wherever it stands now.
    animation_.setCurrentTime(static_cast<int>(level_ * animation_.duration()));
    animation_.start();
  }
}

bool HoverFade::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      set_hovered(true);
      break;
    case QEvent::Leave:
      set_hovered(false);
      break;
    case QEvent::EnabledChange:
      if (auto* widget = qobject_cast<QWidget*>(watched); widget != nullptr && !widget->isEnabled()) {
        set_hovered(false);
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

QColor HoverFade::blend(const QColor& rest, const QColor& hovered) const {
  const auto mix = [this](float a, float b) { return a + (b - a) * static_cast<float>(level_); };
  return QColor::fromRgbF(mix(rest.redF(), hovered.redF()), mix(rest.greenF(), hovered.greenF()),
                          mix(rest.blueF(), hovered.blueF()), mix(rest.alphaF(), hovered.alphaF()));
}

PaintedButton::PaintedButton(const QString& text, Look look, QWidget* parent)
    : QPushButton(text, parent), look_(std::move(look)), fade_(this) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

QSize PaintedButton::sizeHint() const {
  // The text's line height, the padding and a border where the look has one, as the page adds
  // them up.
  const QFontMetrics metrics(font());
  const int border = look_.border.alpha() > 0 ? 1 : 0;
  return {metrics.horizontalAdvance(text()) + 2 * (look_.padding_across + border),
          line_height(font().pixelSize()) + 2 * (look_.padding_down + border)};
}

QSize PaintedButton::minimumSizeHint() const { return sizeHint(); }

void PaintedButton::keyPressEvent(QKeyEvent* event) {
  if (!enter_clicks(*this, event)) QPushButton::keyPressEvent(event);
}

void PaintedButton::paintEvent(QPaintEvent*) {
  const Colours& c = colours();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  const QColor fill = enabled ? fade_.blend(look_.fill, look_.hover_fill) : look_.disabled_fill;
  QColor border = enabled ? fade_.blend(look_.border, look_.hover_border) : look_.border;
  const bool focus_look = enabled && look_.focus_border && shows_focus(this);
  if (focus_look) border = c.accent_light;
  const QColor text = enabled ? fade_.blend(look_.text, look_.hover_text) : look_.disabled_text;
  if (focus_look && look_.border.alpha() == 0 && fill.alpha() > 0) {
    // On a filled button without a border of its own, an accent light edge is lost against the
    // accent fill: the focus is a ring with a gap between it and the fill.
    constexpr qreal kRing = 2;
    constexpr qreal kGap = 2;
    painter.setPen(QPen(border, kRing));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(kRing / 2, kRing / 2, -kRing / 2, -kRing / 2),
                            look_.radius - kRing / 2, look_.radius - kRing / 2);
    const qreal inset = kRing + kGap;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), look_.radius - inset,
                            look_.radius - inset);
  } else if (fill.alpha() > 0 || border.alpha() > 0) {
    painter.setPen(border.alpha() > 0 ? QPen(border, 1) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), look_.radius, look_.radius);
  }
  painter.setPen(text);
  QFont shown = font();
  // A text-only button shows its keyboard focus by an underline.
  shown.setUnderline(!look_.focus_border && shows_focus(this));
  painter.setFont(shown);
  painter.drawText(rect(), Qt::AlignCenter, this->text());
}

PathLink::PathLink(QWidget* parent) : QAbstractButton(parent), fade_(this) {
  setObjectName(QStringLiteral("saved-path"));
  setCursor(Qt::PointingHandCursor);
  setFont(ui_font(rem(0.875)));
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
}

void PathLink::set_path(const QString& path) {
  setText(path);
  setAccessibleName(path);
  setToolTip(path);
  update();
}

QSize PathLink::sizeHint() const {
  return {QFontMetrics(font()).horizontalAdvance(text()), line_height(font().pixelSize())};
}

QSize PathLink::minimumSizeHint() const { return {0, line_height(font().pixelSize())}; }

void PathLink::keyPressEvent(QKeyEvent* event) {
  if (!enter_clicks(*this, event)) QAbstractButton::keyPressEvent(event);
}

void PathLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics metrics(font());
  painter.setPen(fade_.blend(colours().accent_light, colours().accent_lighter));
  const QString shown = metrics.elidedText(text(), Qt::ElideRight, width());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
  if (shows_focus(this)) {
    painter.setPen(QPen(colours().accent_light, 1, Qt::DotLine));
    painter.drawLine(0, height() - 1, std::min(width(), metrics.horizontalAdvance(shown)), height() - 1);
  }
}

CrossButton::CrossButton(QWidget* parent) : QAbstractButton(parent), fade_(this) {
  setFixedSize(rem(2.5), rem(2.5));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

QSize CrossButton::sizeHint() const { return {rem(2.5), rem(2.5)}; }

void CrossButton::keyPressEvent(QKeyEvent* event) {
  if (!enter_clicks(*this, event)) QAbstractButton::keyPressEvent(event);
}

void CrossButton::paintEvent(QPaintEvent*) {
  const Colours& c = colours();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor clear = c.hover_fill;
  clear.setAlpha(0);
  painter.setPen(QPen(shows_focus(this) ? c.accent_light : fade_.blend(c.control_border, c.hover_border), 1));
  painter.setBrush(fade_.blend(clear, c.hover_fill));
  const qreal radius = rem(0.75);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  // The cross of a 24-unit square, drawn 1.25rem large in the middle.
  const qreal size = rem(1.25);
  const qreal unit = size / 24;
  painter.translate((width() - size) / 2, (height() - size) / 2);
  QPen pen(fade_.blend(c.log_text, c.heading), 2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawLine(QPointF(18 * unit, 6 * unit), QPointF(6 * unit, 18 * unit));
  painter.drawLine(QPointF(6 * unit, 6 * unit), QPointF(18 * unit, 18 * unit));
}

}  // namespace kadr::shell
