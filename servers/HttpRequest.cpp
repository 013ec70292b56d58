#include "servers/HttpRequest.h"

#include <QList>

namespace torvalen::servers {

namespace {

bool hasToken(const QByteArray& value, const char* token) {
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    return false;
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
    qint64 bodyLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return Parse::Invalid;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "connection") {
            if (hasToken(value, "close")) r.keepAlive = false;
            if (hasToken(value, "keep-alive") && r.minorVersion == 0) r.keepAlive = true;
        } else if (name == "transfer-encoding") {
            return Parse::Invalid;
        } else if (name == "content-length") {
            bool ok = false;
            bodyLength = value.toLongLong(&ok);
            if (!ok || bodyLength < 0 || bodyLength > kMaxBodyBytes) return Parse::Invalid;
        }
    }
    if (buffer.size() - bodyAt < bodyLength) return Parse::Incomplete;
    r.consumed = bodyAt + bodyLength;
    *out = r;
    return Parse::Complete;
}

}  // namespace torvalen::servers
