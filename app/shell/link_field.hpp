#pragma once

#include <QClipboard>
#include <QLineEdit>

class QContextMenuEvent;
class QKeyEvent;
class QMouseEvent;

namespace kadr::shell {

// The link field. Whatever way text is pasted into it (the keys, its context menu, the Edit
// menu, the middle button's selection), it takes what a drop takes: the first line that is not
// blank, trimmed, without control characters and bidirectional overrides, and uncut up to the
// longest link the page model takes.
class LinkField : public QLineEdit {
  Q_OBJECT

 public:
  explicit LinkField(QWidget* parent = nullptr);

 public Q_SLOTS:
  // Found by name, before QLineEdit's own, by the Edit menu's "Вставить".
  void paste();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void paste_from(QClipboard::Mode mode);
};

}  // namespace kadr::shell
