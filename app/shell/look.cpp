/*
 * Sets one dark look for the application whatever the desktop's own scheme: a table of colours,
 * two fonts, a style built over Fusion and a palette. apply_look ties them together: it installs
 * the style first, then fills a palette from the colour table, then sets the default font. For
 * scroll bars, one function works out where each part lies, and the style uses it for layout, hit
 * testing and painting alike, so that what is drawn and what is clicked agree. The colour table is
 * built on first use and shared from then on. The font functions ask the font database, so they
 * need the application object to exist.
 */
#include "look.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QStyleOptionSlider>

#include <algorithm>

namespace kadr::shell {
namespace {

// Works on its own copy, so one base colour can serve several roles at different opacities. The
// alpha runs from 0, clear, to 1, opaque.
QColor with_alpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

// The initialisers are named, and C++ wants them in the order the struct declares its fields: move
// a role there and it has to move here too. The three locals feed several roles each, so changing
// one shifts its translucent variants as well.
Colours make_colours() {
  const QColor darkest(0x02, 0x06, 0x18);
  const QColor panel_border(0x1d, 0x29, 0x3d);
  const QColor control_border(0x31, 0x41, 0x58);
  return Colours{
      .background = QColor(0x02, 0x06, 0x17),
      .glow = QColor(0x3b, 0x82, 0xf6, 0x2e),
      .heading = QColor(0xff, 0xff, 0xff),
      .primary_text = QColor(0xf1, 0xf5, 0xf9),
      .secondary_text = QColor(0xe2, 0xe8, 0xf0),
      .log_text = QColor(0xca, 0xd5, 0xe2),
      .muted_text = QColor(0x90, 0xa1, 0xb9),
      .faint_text = QColor(0x45, 0x55, 0x6c),
      .accent = QColor(0x00, 0xa6, 0xf4),
      .accent_light = QColor(0x00, 0xbc, 0xff),
      .accent_lighter = QColor(0x74, 0xd4, 0xff),
      .error = QColor(0xff, 0x63, 0x7e),
      .darkest = darkest,
      .card_surface = with_alpha(QColor(0x0f, 0x17, 0x2b), 0.7),
      .panel_surface = with_alpha(darkest, 0.4),
      .field_surface = with_alpha(darkest, 0.7),
      .log_surface = with_alpha(darkest, 0.8),
      .panel_border = panel_border,
      .card_border = with_alpha(panel_border, 0.8),
      .hover_fill = panel_border,
      .control_border = control_border,
      .field_border = with_alpha(control_border, 0.7),
      .hover_border = QColor(0x62, 0x74, 0x8e),
      .dim_hover_border = QColor(0x45, 0x55, 0x6c),
      .shadow = with_alpha(darkest, 0.4),
  };
}

// Scroll bars in the page's palette: a dark track without arrows, a fully rounded handle in the
// control border colour that takes the hover border colour under the pointer or while dragged.
constexpr int kScrollBarExtent = rem(0.75);
// Taken off on all four sides when painting: a bar 12 pixels thick shows a handle 6 pixels thick.
// The part that takes the pointer keeps the full 12.
constexpr int kScrollHandleInset = 3;
constexpr int kScrollHandleMinimum = rem(2);

// Where a scroll bar's parts lie: the whole bar is the groove, the handle as long as the visible
// share of the content, the pages on either side of it, and no arrow buttons.
QRect scroll_bar_part(const QStyleOptionSlider& bar, QStyle::SubControl part) {
  // All lengths below run along the bar, whichever way it lies; only the lambda turns them back
  // into rectangles.
  const bool across = bar.orientation == Qt::Horizontal;
  const QRect groove = bar.rect;
  const int length = across ? groove.width() : groove.height();
  const int range = bar.maximum - bar.minimum;
  int handle = length;
  if (range > 0) {
    // The content's full length is the range plus one page. With values 0 to 600 and a page of
    // 200, the share is 200 / 800, so a bar 400 pixels long gets a handle of 100.
    const double share = static_cast<double>(bar.pageStep) / (range + bar.pageStep);
    // The lower bound is itself held to the bar's length, because std::clamp needs its lower bound
    // not to exceed the upper. A bar 20 pixels long gets a 20-pixel handle, not one of 32.
    handle = std::clamp(static_cast<int>(length * share), std::min(kScrollHandleMinimum, length), length);
  }
  // The handle travels over what it leaves free. In the example above that is 300 pixels, so
  // position 300 of 600 puts its start at 150. The slider's position is used rather than its
  // value, since the two can differ during a drag when tracking is off.
  const int start = QStyle::sliderPositionFromValue(bar.minimum, bar.maximum, bar.sliderPosition,
                                                    length - handle, bar.upsideDown);
  const auto along = [&](int from, int size) {
    return across ? QRect(groove.left() + from, groove.top(), size, groove.height())
                  : QRect(groove.left(), groove.top() + from, groove.width(), size);
  };
  // The page before, the handle and the page after cover the groove end to end without overlap: 0
  // to 150, 150 to 250 and 250 to 400 in the example. With nothing to scroll the handle fills the
  // bar and both pages are empty.
  switch (part) {
    case QStyle::SC_ScrollBarGroove:
      return groove;
    case QStyle::SC_ScrollBarSlider:
      return along(start, handle);
    case QStyle::SC_ScrollBarSubPage:
      return along(0, start);
    case QStyle::SC_ScrollBarAddPage:
      return along(start + handle, length - start - handle);
    default:
      return {};  // the arrow buttons and the first and last buttons have no place
  }
}

// Fusion, with the few hints it would otherwise take from the desktop fixed for a dark window, and
// scroll bars of the page's palette.
class Style : public QProxyStyle {
 public:
  // The proxy takes ownership of the Fusion style created here.
  Style() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    // Links and buttons take one click, never a double one.
    if (hint == SH_ItemView_ActivateItemOnSingleClick) return 1;
    // A click on the track moves the handle there, as the page's scroll bars do.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    switch (metric) {
      case PM_ScrollBarExtent:
        return kScrollBarExtent;
      case PM_ScrollBarSliderMin:
        return kScrollHandleMinimum;
      // No overlap: scroll bars stand beside the content instead of lying over it.
      case PM_ScrollView_ScrollBarOverlap:
        return 0;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }

  using QProxyStyle::polish;
  // The using declaration above keeps the base's overloads for the application and the palette
  // visible; this override alone would hide them.
  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    // The handle follows the pointer.
    if (qobject_cast<QScrollBar*>(widget) != nullptr) widget->setAttribute(Qt::WA_Hover);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                       const QWidget* widget) const override {
    if (control == CC_ScrollBar) {
      if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
        // Mirrors the part within the bar for right-to-left layouts: in a horizontal bar 400 wide,
        // a handle at 50 that is 100 wide moves to 250.
        return visualRect(bar->direction, bar->rect, scroll_bar_part(*bar, part));
      }
    }
    return QProxyStyle::subControlRect(control, option, part, widget);
  }

  SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                   const QPoint& point, const QWidget* widget) const override {
    if (control == CC_ScrollBar) {
      if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
        // The parts do not overlap, so the order of the tests does not affect the answer, and an
        // empty page contains no point.
        for (const SubControl part : {SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage}) {
          if (visualRect(bar->direction, bar->rect, scroll_bar_part(*bar, part)).contains(point)) {
            return part;
          }
        }
        return SC_None;
      }
    }
    return QProxyStyle::hitTestComplexControl(control, option, point, widget);
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || bar == nullptr) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const Colours& c = colours();
    // Paired with the restore at the end, so the render hint, pen and brush set here do not leak
    // into what is painted next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(bar->rect, c.darkest);
    // When there is nothing to scroll, the track is drawn without a handle.
    if (bar->maximum > bar->minimum) {
      // Both tests are needed: the active part must be the handle, not the track beside it, and
      // the pointer must be over the bar or pressing it.
      const bool active = (bar->activeSubControls & SC_ScrollBarSlider) != 0 &&
                          (bar->state & (State_MouseOver | State_Sunken)) != 0;
      const QRectF handle = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget))
                                .adjusted(kScrollHandleInset, kScrollHandleInset, -kScrollHandleInset,
                                          -kScrollHandleInset);
      // Half the shorter side gives fully round ends: 3 for a handle drawn 6 pixels thick.
      const qreal radius = std::min(handle.width(), handle.height()) / 2;
      painter->setPen(Qt::NoPen);
      painter->setBrush(active ? c.hover_border : c.control_border);
      painter->drawRoundedRect(handle, radius, radius);
    }
    painter->restore();
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // Where two scroll bars meet, the corner between them is track too.
    if (element == PE_PanelScrollAreaCorner) {
      painter->fillRect(option->rect, colours().darkest);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    // Fusion lights a menu bar's item only while its menu is open. The item that Alt or the arrow
    // keys have reached is lit as well, or the keyboard's place in the menu bar would not show.
    if (element == CE_MenuBarItem && widget != nullptr && widget->hasFocus() &&
        (option->state & State_Selected)) {
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
        // The option is const and belongs to the caller, so the extra state goes on a copy.
        QStyleOptionMenuItem lit = *item;
        lit.state |= State_Sunken;
        QProxyStyle::drawControl(element, &lit, painter, widget);
        return;
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
};

}  // namespace

const Colours& colours() {
  // Built once, on the first call; the reference stays valid until the program exits, so callers
  // may keep it.
  static const Colours table = make_colours();
  return table;
}

// The alpha is written as a fraction with three decimals: the glow, with alpha 0x2e (46 of 255),
// gives "rgba(59,130,246,0.180)".
QString css(const QColor& colour) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(QString::number(colour.alphaF(), 'f', 3));
}

QFont ui_font(int pixels, int weight) {
  // The family is looked up once and kept, so a font installed while the program runs is not
  // picked up. Callers get a copy with their own size and weight.
  static const QFont base = [] {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::families().contains(QStringLiteral("Inter"))) {
      font.setFamily(QStringLiteral("Inter"));
    }
    return font;
  }();
  QFont font = base;
  font.setPixelSize(pixels);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QFont mono_font(int pixels) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixels);
  return font;
}

void apply_look(QApplication& application) {
  // The application takes ownership of the style. It is set before the palette because changing
  // the style can reset the application's palette.
  application.setStyle(new Style);
  const Colours& c = colours();
  QPalette palette;
  // Each role is set for all three groups, so an inactive window looks the same as an active one.
  // Only the three text roles that test for it turn muted when disabled.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    palette.setColor(group, QPalette::Window, c.background);
    palette.setColor(group, QPalette::WindowText, disabled ? c.muted_text : c.primary_text);
    palette.setColor(group, QPalette::Base, c.darkest);
    palette.setColor(group, QPalette::AlternateBase, c.panel_border);
    palette.setColor(group, QPalette::Text, disabled ? c.muted_text : c.primary_text);
    palette.setColor(group, QPalette::PlaceholderText, c.muted_text);
    palette.setColor(group, QPalette::Button, c.panel_border);
    palette.setColor(group, QPalette::ButtonText, disabled ? c.muted_text : c.secondary_text);
    palette.setColor(group, QPalette::BrightText, c.heading);
    palette.setColor(group, QPalette::Highlight, c.accent);
    palette.setColor(group, QPalette::HighlightedText, c.darkest);
    palette.setColor(group, QPalette::Link, c.accent_light);
    palette.setColor(group, QPalette::LinkVisited, c.accent_light);
    palette.setColor(group, QPalette::ToolTipBase, c.panel_border);
    palette.setColor(group, QPalette::ToolTipText, c.primary_text);
    palette.setColor(group, QPalette::Light, c.control_border);
    palette.setColor(group, QPalette::Midlight, c.control_border);
    palette.setColor(group, QPalette::Mid, c.panel_border);
    palette.setColor(group, QPalette::Dark, c.darkest);
    palette.setColor(group, QPalette::Shadow, c.darkest);
  }
  QApplication::setPalette(palette);
  // 0.875rem comes to 14 pixels, at normal weight.
  QApplication::setFont(ui_font(rem(0.875)));
}

}  // namespace kadr::shell
