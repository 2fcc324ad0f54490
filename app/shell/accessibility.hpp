#pragma once

// For people who use the keyboard instead of a pointer, or a screen reader: when a control shows
// that it has the focus, and the objects Qt has no widget role for.

class QWidget;

namespace kadr::shell {

// Whether `widget` shows its focus look: it has the keyboard focus and the user's last input came
// from the keyboard, not a pointer (as a browser's focus-visible). A click gives a button the focus
// without the look; the next key press brings it back.
bool shows_focus(const QWidget* widget);
// Starts watching the input for shows_focus; called once the application object exists, before the
// window takes input.
void watch_input();

// Gives `widget` the role of an alert for assistive technology. Its accessible name is what a
// screen reader says when the widget appears or when the name changes. Call before anything asks
// for the widget's accessible interface.
void mark_as_alert(QWidget* widget);

}  // namespace kadr::shell
