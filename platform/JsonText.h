#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::platform {

// Appends `s` as a JSON string, byte for byte as Qt's JSON writer puts it: control characters,
// '"' and '\\' escaped (the short forms where JSON has them, else \u00xx), other text as UTF-8,
// and an unpaired surrogate (a byte of a name that is not UTF-8) as its \uxxxx escape, which
// Qt's JSON reader gives back as it was. For the program's own JSON texts, written by hand
// where Qt's JSON objects would cost an allocation per value.
void appendJsonString(QByteArray& out, const QString& s);

}  // namespace torvalen::platform
