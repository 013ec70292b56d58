#pragma once

class QChar;
class QKeyEvent;

namespace torvalen::ui {

// Whether a key pressed in a number box reaches it. Keys without a character (arrows, Home,
// Delete), Tab, Backtab and Backspace pass, and with `dialogKeys` also Return, Enter and Escape,
// so the dialog's own keys still work; a character passes when `acceptChar` takes it. Every
// other key, the clipboard's shortcuts included, is discarded.
bool acceptedTypedKey(const QKeyEvent& key, bool dialogKeys, bool (*acceptChar)(QChar));

}  // namespace torvalen::ui
