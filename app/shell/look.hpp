#pragma once

// The window's look in one place: the colour roles, sizes and fonts that every screen uses.
// Painting code names roles, never colour values.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace kadr::shell {

// 1rem: every size of the screens is a multiple of it, in logical pixels.
inline constexpr int kRem = 16;
constexpr int rem(double count) { return static_cast<int>(count * kRem + 0.5); }

// The distance between two lines of text of `pixels` size, as the page sets it: 1rem for 0.75rem
// text, 1.25rem for 0.875rem and 2.25rem for 1.875rem; other sizes take one and a half times their
// size.
constexpr int line_height(int pixels) {
  if (pixels == rem(0.75)) return rem(1);
  if (pixels == rem(0.875)) return rem(1.25);
  if (pixels == rem(1.875)) return rem(2.25);
  return (pixels * 3 + 1) / 2;
}

// The page is at least this wide before the link row stands in one line.
inline constexpr int kWideFrom = 48 * kRem;

// Colour roles. Every role is required: a role added here without a colour does not compile.
struct Colours {
  QColor background;        // behind everything
  QColor glow;              // the glow at the top edge, at its centre
  QColor heading;           // headings; hover text of secondary buttons
  QColor primary_text;      // screen text, input text, percent
  QColor secondary_text;    // "Скачать другое видео"; hover of text buttons
  QColor log_text;          // log text, close icon
  QColor muted_text;        // subtitles, status lines, labels, remaining time, speed, text buttons
  QColor faint_text;        // disabled "Скопировать лог"
  QColor accent;            // fill of the main button
  QColor accent_light;      // main button on hover, progress fill, saved-file link, focus borders
  QColor accent_lighter;    // saved-file link on hover
  QColor error;             // error line
  QColor darkest;           // text on the main button; shadow colour; scroll bar tracks
  QColor card_surface;      // the card
  QColor panel_surface;     // progress and result panels
  QColor field_surface;     // the link field
  QColor log_surface;       // the log area
  QColor panel_border;      // panel and log borders, the progress track
  QColor card_border;       // the card's border
  QColor hover_fill;        // secondary buttons on hover
  QColor control_border;    // secondary buttons, disabled main button fill, scroll bar handles
  QColor field_border;      // the link field's border
  QColor hover_border;      // close button on hover, scroll bar handles on hover
  QColor dim_hover_border;  // "Скачать другое видео" on hover
  QColor shadow;            // the card's shadow
};

const Colours& colours();

// "rgba(r,g,b,a)" for a style sheet.
QString css(const QColor& colour);

// The screens' typeface (Inter when installed, else the system's) at `pixels`, and the system's
// monospaced one.
QFont ui_font(int pixels, int weight = QFont::Normal);
QFont mono_font(int pixels);

// The dark palette and style for the whole application, whatever the desktop's scheme.
void apply_look(QApplication& application);

}  // namespace kadr::shell
