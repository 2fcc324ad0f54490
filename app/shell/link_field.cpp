#include "link_field.hpp"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

#include "text/link.hpp"

namespace kadr::shell {

LinkField::LinkField(QWidget* parent) : QLineEdit(parent) {
  // A link is fetched as it stands, never cut: the field holds one character more than the
  // longest link takes (a character is at least a byte of UTF-8), so that a longer text, typed,
  // pasted, dropped or set by assistive technology, reaches the page model, which refuses it and
  // says why. What lies beyond is never laid out or drawn: megabytes in the field held the window.
  setMaxLength(static_cast<int>(text::kMaxLinkBytes) + 1);
}

void LinkField::paste() { paste_from(QClipboard::Clipboard); }

void LinkField::paste_from(QClipboard::Mode mode) {
  if (isReadOnly() || !isEnabled()) return;
  const auto link =
      text::link_from_outside(QApplication::clipboard()->text(mode).toStdString(),
                              text::LinkOrigin::Paste);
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
