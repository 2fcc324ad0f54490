#include "accessibility.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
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
constexpr char kGuardedProperty[] = "kadr-guarded-children";

// A scroll area's children as Qt's own interface lists them, every index checked. Asked for
// afresh each time: the scroll bars come and go as the content's size changes.
class GuardedScrollArea : public QAccessibleWidget {
 public:
  explicit GuardedScrollArea(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface* child(int index) const override {
    const QWidgetList shown = children();
    if (index < 0 || index >= shown.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(shown.at(index));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr) return -1;
    return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
  }

 private:
  QWidgetList children() const {
    const auto* area = static_cast<const QAbstractScrollArea*>(widget());
    QWidgetList shown;
    if (QWidget* viewport = area->viewport()) shown.append(viewport);
    // A scroll bar stands in a container of its own, which is what Qt lists.
    for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr &&
          bar->parentWidget() != area) {
        shown.append(bar->parentWidget());
      }
    }
    if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible()) {
      shown.append(corner);
    }
    return shown;
  }
};

// Consulted before Qt's own factory, for the widget's own class first.
QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kAlertProperty).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::AlertMessage);
  }
  if (widget->property(kGuardedProperty).toBool()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) return new GuardedScrollArea(area);
  }
  return nullptr;
}

void install_factory() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace

bool shows_focus(const QWidget* widget) { return widget->hasFocus() && input_watch().from_keyboard(); }

void watch_input() { (void)input_watch(); }

bool enter_clicks(QAbstractButton& button, QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (modifiers != Qt::NoModifier) return false;
  event->accept();
  // Held down, it presses once, as Space does.
  if (!event->isAutoRepeat() && button.isEnabled()) button.click();
  return true;
}

void mark_as_alert(QWidget* widget) {
  install_factory();
  widget->setProperty(kAlertProperty, true);
}

void guard_children(QAbstractScrollArea* area) {
  install_factory();
  area->setProperty(kGuardedProperty, true);
}

}  // namespace kadr::shell
