/*
 * Walks every descendant widget of a window and switches on or off each one whose Tag property
 * contains the given text. Text boxes and combo boxes among them also get a Base colour that
 * follows the new state.
 */
#include "ui/FormFuncs.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

namespace torvalen::ui {

void EnableTaggedControls(QWidget& window, const QString& tag, bool enabled) {
    // The enabled colour comes from the application palette rather than the window's, so a window
    // with its own palette still gets the desktop's text-box colour.
    const QColor background = enabled ? QApplication::palette().color(QPalette::Base)
                                      : window.palette().color(QPalette::Window);
    for (QWidget* control : window.findChildren<QWidget*>()) {
        const QString controlTag = control->property(kTagProperty).toString();
        if (!controlTag.contains(tag, Qt::CaseSensitive)) continue;
        control->setEnabled(enabled);
        if (qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control)) {
            // Every colour group, so the box looks the same focused, unfocused and disabled.
            QPalette palette = control->palette();
            palette.setColor(QPalette::All, QPalette::Base, background);
            control->setPalette(palette);
        }
    }
}

}  // namespace torvalen::ui
