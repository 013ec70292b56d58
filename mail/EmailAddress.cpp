/*
 * Finds the first address-like word of a text by blanking every character outside the address set
 * and taking the first word that holds "@".
 */
#include "mail/EmailAddress.h"

#include <QStringList>

namespace torvalen::mail {

namespace {

bool isAddressChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
           u == u'@' || u == u'.' || u == u'_' || u == u'-';
}

}  // namespace

QString FindEmailAddress(const QString& text) {
    QString kept = text;
    for (QChar& c : kept) {
        if (!isAddressChar(c)) c = QLatin1Char(' ');
    }
    // Runs of blanks give empty words, which hold no "@" and are passed over.
    const QStringList words = kept.split(QLatin1Char(' '));
    for (const QString& word : words) {
        if (word.contains(QLatin1Char('@'))) return word;
    }
    return QString();
}

}  // namespace torvalen::mail
