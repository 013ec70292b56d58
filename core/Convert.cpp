/*
 * Turns text typed by the user or read from the settings into numbers and booleans. numericValue
 * drops every blank, then tries the "&H"/"&O" reader and falls back to the decimal reader, keeping
 * whatever leading number they find. strictNumber runs the same two readers on the trimmed text
 * and accepts only when one of them uses all of it and gives a finite value.
 */
#include "core/Convert.h"

#include <cmath>
#include <limits>

namespace torvalen::core {

namespace {

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads a decimal number at the start of `s` (no blanks). Returns the count of characters
// used (0 when there is no number).
qsizetype readDecimal(const QString& s, double* value) {
    qsizetype i = 0;
    QString num;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) num += s[i++];
    // `digits` counts integer and fraction digits together, so "." or "-" alone is no number,
    // while ".5" and "5." are.
    qsizetype digits = 0;
    while (i < s.size() && isDigit(s[i])) {
        num += s[i++];
        ++digits;
    }
    if (i < s.size() && s[i] == QLatin1Char('.')) {
        num += s[i++];
        while (i < s.size() && isDigit(s[i])) {
            num += s[i++];
            ++digits;
        }
    }
    if (digits == 0) {
        *value = 0;
        return 0;
    }
    if (i < s.size() &&
        (s[i].toUpper() == QLatin1Char('E') || s[i].toUpper() == QLatin1Char('D'))) {
        qsizetype j = i + 1;
        QString exp = QStringLiteral("e");
        if (j < s.size() && (s[j] == QLatin1Char('+') || s[j] == QLatin1Char('-'))) exp += s[j++];
        qsizetype expDigits = 0;
        while (j < s.size() && isDigit(s[j])) {
            exp += s[j++];
            ++expDigits;
        }
        if (expDigits > 0) {
            num += exp;
            i = j;
        }
    }
    bool ok = false;
    *value = num.toDouble(&ok);
    if (!ok) *value = num.startsWith(QLatin1Char('-')) ? -HUGE_VAL : HUGE_VAL;
    return i;
}

// "&H1F" or "&O17": returns the count of characters used, 0 when not such a number.
qsizetype readRadix(const QString& s, double* value) {
    if (s.size() < 3 || s[0] != QLatin1Char('&')) return 0;
    const QChar kind = s[1].toUpper();
    int base = kind == QLatin1Char('H') ? 16 : kind == QLatin1Char('O') ? 8 : 0;
    if (base == 0) return 0;
    qsizetype i = 2;
    quint64 n = 0;
    while (i < s.size()) {
        bool ok = false;
        // Each character is converted alone in the chosen base, and reading stops at the first one
        // that is not a digit of it.
        const uint d = QString(s[i]).toUInt(&ok, base);
        if (!ok) break;
        n = n * base + d;
        if (n > 0xffffffffULL) return 0;
        ++i;
    }
    // At least one digit must follow the prefix. For example, "&HFFFF" gives -1, "&H10000" gives
    // 65536 and "&HFFFFFFFF" gives -1.
    if (i == 2) return 0;
    // Like the classic conversion, values that fit 16 bits are signed 16-bit, else signed 32-bit.
    if (n <= 0xffff) {
        *value = static_cast<qint16>(static_cast<quint16>(n));
    } else {
        *value = static_cast<qint32>(static_cast<quint32>(n));
    }
    return i;
}

}  // namespace

double numericValue(const QString& text) {
    QString s;
    s.reserve(text.size());
    for (const QChar c : text) {
        if (!isBlank(c)) s += c;
    }
    double v = 0;
    if (readRadix(s, &v) > 0) return v;
    readDecimal(s, &v);
    return v;
}

std::optional<double> strictNumber(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty()) return std::nullopt;
    double v = 0;
    qsizetype used = readRadix(s, &v);
    if (used == 0) used = readDecimal(s, &v);
    if (used == 0 || used != s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<qint16> toInt16(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // In the default rounding mode a half goes to even, so 2.5 gives 2.
    const double r = std::nearbyint(value);
    if (r < -32768.0 || r > 32767.0) return std::nullopt;
    return static_cast<qint16>(r);
}

std::optional<qint32> toInt32(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double r = std::nearbyint(value);
    if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
    return static_cast<qint32>(r);
}

std::optional<bool> toBool(const QString& text) {
    const QString s = text.trimmed();
    if (s.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) return true;
    if (s.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0) return false;
    // "2" gives true and "0.0" gives false.
    if (const auto n = strictNumber(s)) return *n != 0.0;
    return std::nullopt;
}

}  // namespace torvalen::core
