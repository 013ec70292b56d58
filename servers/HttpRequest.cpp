#include "servers/HttpRequest.h"

#include <QList>
#include <cstring>
#include <optional>

namespace torvalen::servers {

namespace {

bool hasToken(const QByteArray& value, const char* token) {
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// A field name is a token: visible characters other than the separators.
bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// 1*DIGIT, no sign and no blank; nullopt when it is not, or too long to be a body length.
std::optional<qint64> decimal(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

HttpRequest::Parse HttpRequest::parse(const QByteArray& buffer, HttpRequest* out) {
    // Blank lines ahead of a request are tolerated, as the protocol asks.
    qsizetype start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n'))
        ++start;
    qsizetype end = -1, bodyAt = -1;
    for (qsizetype i = start; i < buffer.size(); ++i) {
        if (buffer[i] != '\n') continue;
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
            end = i;
            bodyAt = i + 2;
            break;
        }
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
            end = i;
            bodyAt = i + 3;
            break;
        }
    }
    if (end < 0) {
        return buffer.size() - start > kMaxHeadBytes ? Parse::TooLarge : Parse::Incomplete;
    }
    if (end - start > kMaxHeadBytes) return Parse::TooLarge;

    const QList<QByteArray> lines = buffer.mid(start, end - start).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || first[0].isEmpty() || first[1].isEmpty()) return Parse::Invalid;
    const QByteArray& version = first[2];
    if (version.size() != 8 || !version.startsWith("HTTP/1.") || version[7] < '0' ||
        version[7] > '9')
        return Parse::Invalid;
    HttpRequest r;
    r.method = first[0];
    r.path = first[1];
    if (const qsizetype q = r.path.indexOf('?'); q >= 0) r.path.truncate(q);
    r.minorVersion = version[7] - '0';
    r.keepAlive = r.minorVersion >= 1;
    std::optional<qint64> bodyLength;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        // A line that begins with white space continues the previous one (obsolete folding),
        // and white space before the colon hides the name: both are refused, so that no field
        // is read differently here than by a proxy in front.
        if (line.isEmpty() || line[0] == ' ' || line[0] == '\t') return Parse::Invalid;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return Parse::Invalid;
        for (qsizetype k = 0; k < colon; ++k)
            if (!isTokenChar(line[k])) return Parse::Invalid;
        for (const char c : line)
            if (c == '\r' || c == '\0') return Parse::Invalid;
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "connection") {
            if (hasToken(value, "close")) r.keepAlive = false;
            if (hasToken(value, "keep-alive") && r.minorVersion == 0) r.keepAlive = true;
        } else if (name == "authorization") {
            if (!r.authorization.isEmpty()) return Parse::Invalid;
            r.authorization = value;
            if (r.authorization.isEmpty()) r.authorization = " ";
        } else if (name == "transfer-encoding") {
            return Parse::Invalid;
        } else if (name == "content-length") {
            // Only digits; a repeated field or a list must repeat the same number.
            for (const QByteArray& part : value.split(',')) {
                const std::optional<qint64> n = decimal(part.trimmed());
                if (!n || (bodyLength && *bodyLength != *n)) return Parse::Invalid;
                bodyLength = n;
            }
            if (*bodyLength > kMaxBodyBytes) return Parse::Invalid;
        }
    }
    const qint64 length = bodyLength.value_or(0);
    if (buffer.size() - bodyAt < length) return Parse::Incomplete;
    r.consumed = bodyAt + length;
    *out = r;
    return Parse::Complete;
}

}  // namespace torvalen::servers
