#include "mail/TimeZoneInfo.h"

#include <QRegularExpression>

namespace torvalen::mail {

QString timeSeparator(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    const qsizetype h = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (h < 0) return QStringLiteral(":");
    qsizetype i = h;
    while (i < format.size() && (format[i] == QLatin1Char('h') || format[i] == QLatin1Char('H')))
        ++i;
    qsizetype j = i;
    while (j < format.size() && format[j] != QLatin1Char('m'))
        ++j;
    const QString sep = format.mid(i, j - i);
    return sep.isEmpty() || j == format.size() ? QStringLiteral(":") : sep;
}

QString MailDate(platform::Clock& clock, const QLocale& locale) {
    // The offset already carries the daylight saving in effect; the bias is its negation.
    const int biasMinutes = -clock.utcOffsetMinutes();
    const QDateTime local = clock.now();
    // Wall-clock arithmetic on the local reading, free of any further zone rules.
    const QDateTime utc =
        QDateTime(local.date(), local.time(), Qt::UTC).addSecs(qint64(biasMinutes) * 60);
    const QString sep = timeSeparator(locale);
    const QDate d = utc.date();
    const QTime t = utc.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    // Mail headers name the month in English, whatever the locale.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return two(d.day()) + QLatin1Char('-') + QLatin1String(kMonths[d.month() - 1]) +
           QLatin1Char('-') + QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) +
           QLatin1Char(' ') + two(t.hour()) + sep + two(t.minute()) + sep + two(t.second()) +
           QStringLiteral(" GMT");
}

}  // namespace torvalen::mail
