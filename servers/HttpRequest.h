#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace torvalen::servers {

// The head of one HTTP/1.x request, read from the front of a connection's input buffer.
struct HttpRequest {
    enum class Parse {
        Incomplete,  // the head has not fully arrived yet
        Complete,    // `consumed` bytes (head and body) make up this request
        Invalid,     // not an HTTP/1.x request this server can frame: answer 400 and close
        TooLarge,    // the head is longer than kMaxHeadBytes: answer 431 and close
    };
    static constexpr qsizetype kMaxHeadBytes = 8192;
    // A body is read and thrown away; longer ones are refused as Invalid.
    static constexpr qint64 kMaxBodyBytes = 65536;

    QByteArray method;
    QByteArray path;           // the target without its query
    int minorVersion = 1;      // HTTP/1.<minor>
    bool keepAlive = true;     // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only when asked
    QByteArray authorization;  // the Authorization field's value; empty when there is none
    qint64 consumed = 0;

    // Parses the request at the front of `buffer`. Lines may end in CR LF or LF. Invalid are: a
    // request with Transfer-Encoding; a Content-Length that is not digits alone ("+26", "1e3")
    // or that repeats (as a second field or a list) with another number; a field name with
    // white space before its colon or a character that is not allowed in one; a line folded
    // onto the previous one; a bare CR or a NUL in a field; Authorization given twice.
    static Parse parse(const QByteArray& buffer, HttpRequest* out);
};

}  // namespace torvalen::servers
