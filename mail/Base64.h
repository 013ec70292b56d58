#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::mail {

// Standard Base64 (the RFC 4648 alphabet, "=" padding, no line breaks): 4 * ceil(n / 3)
// characters for n bytes; nothing for nothing.
QByteArray EncodeB64(const QByteArray& in);

// Base64 of the text's UTF-8 bytes; "" for "".
QString EncodeB64FromStringToString(const QString& input);

}  // namespace torvalen::mail
