#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::platform {

// Text that must keep its exact bytes: file names and the lines of the resource list. Linux
// file names are bytes, usually but not always UTF-8. Valid UTF-8 decodes as usual; every byte
// that is not part of a valid UTF-8 sequence becomes the lone surrogate U+DC80..U+DCFF of the
// same low byte, and `bytesFromText` turns those back into the original byte. So
// bytesFromText(textFromBytes(b)) == b for every byte string b. Such a text shows the stray
// bytes as replacement characters wherever it is displayed.

// Decodes `bytes`; `hadInvalid` (optional) tells whether any byte was not valid UTF-8.
QString textFromBytes(const QByteArray& bytes, bool* hadInvalid = nullptr);
// Encodes `text` as UTF-8, stray-byte surrogates as their byte; any other lone surrogate as
// U+FFFD.
QByteArray bytesFromText(const QString& text);

}  // namespace torvalen::platform
