#pragma once

#include <QString>

class QWidget;

// Small helpers shared by the forms.
namespace torvalen::ui {

// The name of the dynamic property that groups a form's controls ("Tag" in the .ui files).
inline constexpr const char* kTagProperty = "Tag";

// Sets the enabled state of every control of `window` whose Tag contains `tag` (exact,
// case-sensitive substring). Text boxes and combo boxes also change their background: the
// desktop's text-box background when enabled, the window's own background when disabled, so
// that a disabled box looks like part of the window.
void EnableTaggedControls(QWidget& window, const QString& tag, bool enabled);

}  // namespace torvalen::ui
