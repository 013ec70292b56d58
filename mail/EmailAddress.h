#pragma once

#include <QString>

namespace torvalen::mail {

// The first address-like word of a free text: every character other than an ASCII letter, a
// digit, "@", ".", "_" or "-" counts as a space, and the first word holding "@" is returned
// (never in angle brackets, never with a space); "" when there is none.
// "Ops <ops@example.org>" gives "ops@example.org"; "a+b@example.org" gives "b@example.org".
QString FindEmailAddress(const QString& text);

}  // namespace torvalen::mail
