/*
 * Filters key presses for number boxes: editing and navigation keys always pass, dialog keys pass
 * on request, and one typed character passes only if the caller's predicate takes it.
 */
#include "ui/TypedKeys.h"

#include <QKeyEvent>

namespace torvalen::ui {

bool acceptedTypedKey(const QKeyEvent& key, bool dialogKeys, bool (*acceptChar)(QChar)) {
    switch (key.key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            if (dialogKeys) return true;
            break;
        default:
            break;
    }
    const QString text = key.text();
    // Keys that type no text, such as arrows, Home or End, pass here.
    if (text.isEmpty()) return true;
    return text.size() == 1 && acceptChar(text.at(0));
}

}  // namespace torvalen::ui
