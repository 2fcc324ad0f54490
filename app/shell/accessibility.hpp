#pragma once

// For people who use the keyboard instead of a pointer, or a screen reader: when a control shows
// that it has the focus, and the objects Qt has no widget role for.

class QAbstractButton;
class QAbstractScrollArea;
class QKeyEvent;
class QWidget;

namespace kadr::shell {

// Whether `widget` shows its focus look: it has the keyboard focus and the user's last input came
// from the keyboard, not a pointer (as a browser's focus-visible). A click gives a button the focus
// without the look; the next key press brings it back.
bool shows_focus(const QWidget* widget);
// Starts watching the input for shows_focus; called once the application object exists, before the
// window takes input.
void watch_input();

// Enter, and the keypad's Enter, press a focused button or link as Space does (Qt leaves Enter to
// a dialog's default button). Called first thing from the button's keyPressEvent; whether it took
// the key.
bool enter_clicks(QAbstractButton& button, QKeyEvent* event);

// Gives `widget` the role of an alert for assistive technology. Its accessible name is what a
// screen reader says when the widget appears or when the name changes. Call before anything asks
// for the widget's accessible interface.
void mark_as_alert(QWidget* widget);

// Gives `area` an accessible interface that lists the children Qt's own does (the viewport, the
// containers of the scroll bars shown and the corner widget) and answers nothing for an index out
// of range. Qt's own reads past the end of its list (Qt 6.4 to 6.11 at least): a screen reader
// that counted the children just before a scroll bar went away asks for one that is gone, and
// the window crashes. Call before anything asks for the area's accessible interface.
void guard_children(QAbstractScrollArea* area);

}  // namespace kadr::shell
