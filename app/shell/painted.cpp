#include "painted.hpp"

#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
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

}  // namespace

PageFrame::PageFrame(QWidget* content, int max_width, QWidget* parent)
    : QWidget(parent),
      card_(new Surface(colours().card_surface, colours().card_border, rem(1.5), this)),
      max_width_(max_width) {
  setObjectName(QStringLiteral("page-frame"));
  auto* card_layout = new QVBoxLayout(card_);
  card_layout->setContentsMargins(rem(2), rem(2), rem(2), rem(2));
  card_layout->addWidget(content);

  // The column: as wide as the page allows up to its most, centred across (the side margins
  // follow the width, see resizeEvent), the card centred down it.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(rem(1.5), rem(2.5), rem(1.5), rem(2.5));
  layout->addStretch(1);
  layout->addWidget(card_);
  layout->addStretch(1);
}

void PageFrame::resizeEvent(QResizeEvent* event) {
  const int side = std::max(rem(1.5), (width() - max_width_) / 2);
  layout()->setContentsMargins(side, rem(2.5), side, rem(2.5));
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
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 2 * look_.padding_across,
          metrics.height() + 2 * look_.padding_down};
}

QSize PaintedButton::minimumSizeHint() const { return sizeHint(); }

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
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()), metrics.height()};
}

QSize PathLink::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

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
