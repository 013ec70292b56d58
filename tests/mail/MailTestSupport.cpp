/*
 * Implements the mail test doubles. ScaledClock totals the sleeps it is asked for and waits only a
 * fraction of each. ScriptedSmtpServer splits loopback bytes into command lines and DATA bodies
 * and answers from a script or built-in replies. BufferChannel plays an SMTP channel through
 * zero-delay timers. The server and the channel both work through the Qt event loop, so replies
 * appear only after the test lets events run.
 */
#include "MailTestSupport.h"

#include <sys/socket.h>

#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

namespace torvalen::test {

// slept_ totals the requested milliseconds, but the real wait is divided by factor. For example,
// 10 ms at factor 5 waits 2000 µs; multiplying before dividing keeps the sub-millisecond part.
void ScaledClock::sleepMs(int ms) {
    slept_ += ms;
    QThread::usleep(static_cast<unsigned long>(ms) * 1000 / static_cast<unsigned long>(factor_));
}

void ScriptedSmtpServer::Connection::send(const QByteArray& bytes) {
    if (socket) socket->write(bytes);
}

// The QPointer and the timer's context object both guard against the socket going away before the
// timer fires; in that case nothing is written.
void ScriptedSmtpServer::Connection::sendLater(int ms, const QByteArray& bytes) {
    QPointer<QTcpSocket> s = socket;
    QTimer::singleShot(ms, s, [s, bytes] {
        if (s) s->write(bytes);
    });
}

void ScriptedSmtpServer::Connection::drop() {
    if (socket) socket->abort();
}

// SO_LINGER switched on with a zero timeout makes the abort send a reset instead of an orderly
// close.
void ScriptedSmtpServer::Connection::reset() {
    if (!socket) return;
    const linger now{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now,
                 sizeof now);
    socket->abort();
}

quint16 listenBelow32768(QTcpServer& server) {
    // Mail ports are 16-bit signed settings: pick a free one in 10000..32767, at random.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // bounded(22768) yields 0..22767, so the port falls in 10000..32767; each attempt tries a
        // fresh random port.
        const auto port = static_cast<quint16>(10000 + QRandomGenerator::global()->bounded(22768));
        if (server.listen(QHostAddress::LocalHost, port)) return port;
    }
    return 0;
}

ScriptedSmtpServer::ScriptedSmtpServer() {
    // The result is ignored: on failure port() reports the 0 of a server that is not listening.
    listenBelow32768(server_);
    connect(&server_, &QTcpServer::newConnection, this, &ScriptedSmtpServer::onConnection);
}

void ScriptedSmtpServer::onConnection() {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
        auto c = std::make_shared<Connection>();
        c->socket = s;
        // The socket is reparented to the server so it lives as long as the server does. The raw
        // pointer in the lambda stays valid because connections_ holds the shared_ptr.
        s->setParent(this);
        connections_.append(c);
        Connection* raw = c.get();
        connect(s, &QTcpSocket::readyRead, this, [this, raw] { onData(*raw); });
        if (!greeting.isEmpty()) c->send(greeting);
    }
}

// received keeps every byte, while pending holds only what is not yet consumed. The loop handles
// as many lines and bodies as have arrived, including pipelined ones.
void ScriptedSmtpServer::onData(Connection& c) {
    if (!c.socket) return;
    const QByteArray bytes = c.socket->readAll();
    c.received += bytes;
    c.pending += bytes;
    for (;;) {
        if (c.inData) {
            const qsizetype end = c.pending.indexOf("\r\n.\r\n");
            if (end < 0) return;
            // The body keeps the CRLF before the dot line and drops the 5-byte terminator. For
            // example, "Hi\r\n.\r\n" gives end 2, the body "Hi\r\n", and 7 bytes removed.
            messages.append(c.pending.left(end + 2));
            c.pending.remove(0, end + 5);
            c.inData = false;
            if (!script || !script(c, ".")) c.send("250 2.0.0 Ok: queued\r\n");
            continue;
        }
        const qsizetype eol = c.pending.indexOf("\r\n");
        if (eol < 0) return;
        const QByteArray line = c.pending.left(eol);
        c.pending.remove(0, eol + 2);
        onLine(c, line);
        // Stops once a handler has dropped or reset the connection, so nothing more is parsed for
        // it.
        if (!c.socket || c.socket->state() != QAbstractSocket::ConnectedState) return;
    }
}

void ScriptedSmtpServer::onLine(Connection& c, const QByteArray& line) {
    if (script && script(c, line)) return;
    const QByteArray verb = line.left(line.indexOf(' ')).toUpper();
    // The two AUTH LOGIN steps are checked before the verbs, so the next two lines are taken as
    // credentials whatever they contain. EHLO, MAIL and RCPT match on the first word only; the
    // other commands must match the whole line, ignoring case.
    if (c.authStep == 1) {
        c.authStep = 2;
        c.send("334 UGFzc3dvcmQ6\r\n");
    } else if (c.authStep == 2) {
        c.authStep = 0;
        c.send(authReply);
    } else if (verb == "EHLO") {
        c.send(ehloReply);
    } else if (line.toUpper() == "AUTH LOGIN") {
        c.authStep = 1;
        c.send("334 VXNlcm5hbWU6\r\n");
    } else if (verb == "MAIL") {
        c.send("250 2.1.0 Ok\r\n");
    } else if (verb == "RCPT") {
        c.send("250 2.1.5 Ok\r\n");
    } else if (line.toUpper() == "RSET") {
        c.send("250 2.0.0 Ok\r\n");
    } else if (line.toUpper() == "DATA") {
        c.inData = true;
        c.send("354 End data with <CR><LF>.<CR><LF>\r\n");
    } else if (line.toUpper() == "QUIT") {
        c.send("221 2.0.0 Bye\r\n");
    } else {
        c.send("502 5.5.2 Error: command not recognized\r\n");
    }
}

// Every attempt is recorded as host:port. A non-zero refuseWith sets state 9 and reports the error
// on the next event round. hangOnConnect leaves state 6 and does nothing more. Otherwise the
// channel connects at once and the greeting arrives later.
void BufferChannel::Connect(const QString& host, quint16 port) {
    connects << host + QLatin1Char(':') + QString::number(port);
    if (refuseWith != 0) {
        state_ = 9;
        QTimer::singleShot(0, this, [this] { emit Error(refuseWith, QStringLiteral("Refused")); });
        return;
    }
    if (hangOnConnect) {
        state_ = 6;
        return;
    }
    state_ = kConnected;
    if (!greeting.isEmpty()) deliver(greeting);
}

// The reply is computed from each send but arrives asynchronously; an empty reply sends nothing
// back.
void BufferChannel::SendData(const QString& text) {
    sent += text;
    if (respond) {
        const QString reply = respond(text);
        if (!reply.isEmpty()) deliver(reply);
    }
}

// Returns everything delivered since the last call and empties the inbox.
QString BufferChannel::GetData() {
    QString out = inbox_;
    inbox_.clear();
    return out;
}

// Deferred like a real peer close, and it only takes effect while still connected.
void BufferChannel::drop() {
    QTimer::singleShot(0, this, [this] {
        if (state_ != kConnected) return;
        state_ = kClosed;
        emit CloseEvent();
    });
}

// A chunk whose timer fires after Close is discarded; otherwise chunks pile up in the inbox until
// GetData.
void BufferChannel::deliver(const QString& chunk) {
    QTimer::singleShot(0, this, [this, chunk] {
        if (state_ == kClosed) return;
        inbox_ += chunk;
        emit DataArrival();
    });
}

}  // namespace torvalen::test
