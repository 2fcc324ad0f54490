#include "accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QVariant>
#include <QWidget>

namespace kadr::shell {
namespace {

// The last input's kind, for every widget of the application: a key press or a pointer's press.
class InputWatch : public QObject {
 public:
  InputWatch() : QObject(QApplication::instance()) { QApplication::instance()->installEventFilter(this); }
  bool from_keyboard() const { return from_keyboard_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        // A modifier by itself and a command's chord move no focus: the look stays as it is.
        const bool modifier_only = key->key() == Qt::Key_Shift || key->key() == Qt::Key_Control ||
                                   key->key() == Qt::Key_Alt || key->key() == Qt::Key_Meta ||
                                   key->key() == Qt::Key_AltGr;
        const bool chord = (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
        if (!modifier_only && !chord) set(true);
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
      case QEvent::TabletPress:
        set(false);
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void set(bool from_keyboard) {
    if (from_keyboard == from_keyboard_) return;
    from_keyboard_ = from_keyboard;
    // The focused control draws its look anew; the others change only as the focus moves.
    if (QWidget* focused = QApplication::focusWidget()) focused->update();
  }

  // Before any input the focus is where the window put it, and shown.
  bool from_keyboard_ = true;
};

const InputWatch& input_watch() {
  // Owned by the application object, so it goes with it.
  static const InputWatch* watch = new InputWatch;
  return *watch;
}

constexpr char kAlertProperty[] = "kadr-alert";

QAccessibleInterface* alert_factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->property(kAlertProperty).toBool()) return nullptr;
  return new QAccessibleWidget(widget, QAccessible::AlertMessage);
}

}  // namespace

bool shows_focus(const QWidget* widget) { return widget->hasFocus() && input_watch().from_keyboard(); }

void watch_input() { (void)input_watch(); }

void mark_as_alert(QWidget* widget) {
  static const bool installed = [] {
    QAccessible::installFactory(alert_factory);
    return true;
  }();
  (void)installed;
  widget->setProperty(kAlertProperty, true);
}

}  // namespace kadr::shell
