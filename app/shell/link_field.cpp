#include "link_field.hpp"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

#include <limits>

#include "page/link_input.hpp"

namespace kadr::shell {

LinkField::LinkField(QWidget* parent) : QLineEdit(parent) {
  // A link is fetched as it stands: never cut at QLineEdit's default of 32,767 characters.
  setMaxLength(std::numeric_limits<int>::max());
}

void LinkField::paste() { paste_from(QClipboard::Clipboard); }

void LinkField::paste_from(QClipboard::Mode mode) {
  if (isReadOnly() || !isEnabled()) return;
  const auto link =
      page::link_from_outside(QApplication::clipboard()->text(mode).toStdString(),
                              page::LinkOrigin::Paste);
  if (link) insert(QString::fromStdString(*link));
}

void LinkField::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) {
    paste();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void LinkField::contextMenuEvent(QContextMenuEvent* event) {
  QPointer<QMenu> menu = createStandardContextMenu();
  for (QAction* action : menu->actions()) {
    if (action->objectName() == QStringLiteral("edit-paste")) {
      action->disconnect(this);
      connect(action, &QAction::triggered, this, [this] { paste(); });
    }
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void LinkField::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection() &&
      !isReadOnly()) {
    deselect();
    paste_from(QClipboard::Selection);
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

}  // namespace kadr::shell
