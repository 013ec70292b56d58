#pragma once

#include <QString>

namespace torvalen::mail {

enum class ScrambleDirection { Scramble, Unscramble };

// The 94 printable ASCII characters other than the double quote, in the product's own order.
// Stored passwords depend on it: never change it.
extern const char kScrambleAlphabet[];
inline constexpr int kScrambleAlphabetSize = 94;
// The key used when the settings name none. Stored passwords depend on it: never change it.
extern const char kDefaultScrambleKey[];

// A reversible character shift over kScrambleAlphabet under `key`. Scrambling first trims
// leading and trailing spaces; characters outside the alphabet (a double quote, non-ASCII)
// are dropped, and unscrambling gives back the rest exactly. Unscrambling takes the stored
// form exactly as given, spaces included.
// The key is repeated until it is as long as the text. An empty key shifts nothing.
QString ScrambleText(const QString& text, const QString& key, ScrambleDirection direction);

}  // namespace torvalen::mail
