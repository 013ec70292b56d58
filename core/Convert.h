#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// The number and text conversions used wherever the program reads a number typed by the user
// or stored in the settings.
namespace torvalen::core {

// The number a text begins with. Blanks (spaces, tabs, line feeds) are ignored wherever they
// stand; a sign, digits, a decimal point and an exponent (E or D) are read, as are "&H" (hex)
// and "&O" (octal) prefixes. A text without a leading number gives 0.
double numericValue(const QString& text);

// The whole text as a number (surrounding blanks allowed), or nothing when any other
// character is present or the text is empty.
std::optional<double> strictNumber(const QString& text);

// Rounds to the nearest integer, a half going to the even neighbour; nothing when the rounded
// value lies outside the target range (or is not a number).
std::optional<qint16> toInt16(double value);
std::optional<qint32> toInt32(double value);

// "True"/"False" in any letter case, or a number (0 false, anything else true).
// Anything else, the empty text included, gives nothing.
std::optional<bool> toBool(const QString& text);

// The way the program writes a boolean: "True" or "False".
inline QString boolText(bool b) {
    return b ? QStringLiteral("True") : QStringLiteral("False");
}

}  // namespace torvalen::core
