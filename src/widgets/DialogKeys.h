// The keys a dialog page swallows: Enter and Escape would close or reset a dialog, while the
// program's pages stay open and keep their edits.
#pragma once

#include <QKeyEvent>

inline bool IsEnterOrEscapeKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// Accepts the event when it is Enter or Escape, so nothing else handles it; true then.
inline bool SwallowEnterOrEscape(QKeyEvent* event) {
    if (!IsEnterOrEscapeKey(event->key())) return false;
    event->accept();
    return true;
}
