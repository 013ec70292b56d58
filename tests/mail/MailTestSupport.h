#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>

#include "mail/SmtpChannel.h"
#include "platform/Clock.h"

namespace torvalen::test {

// A clock that always reads 12 Dec 2026 20:30:54 in a zone at UTC, and whose sleeps really wait,
// `factor` times faster: a sleep of 10 ms takes 2 ms at factor 5. The SMTP session measures its
// time-outs and pauses by what it slept, so they keep their proportions while tests stay quick,
// and the dates a session writes are known to the test.
class ScaledClock : public platform::Clock {
public:
    explicit ScaledClock(int factor = 5) : factor_(factor) {}
    QDateTime now() override { return QDateTime(QDate(2026, 12, 12), QTime(20, 30, 54)); }
    void sleepMs(int ms) override;
    int utcOffsetMinutes() override { return 0; }
    bool daylightInEffect() override { return false; }
    // Every sleep so far, in the clock's own milliseconds.
    qint64 slept() const { return slept_; }

private:
    int factor_;
    qint64 slept_ = 0;
};

// Listens on a free loopback port in 10000..32767 (mail ports are 16-bit signed settings);
// returns it, or 0 when none was found.
quint16 listenBelow32768(QTcpServer& server);

// An SMTP server on a free loopback port below 32768 that answers as a test scripts it. Without a
// script it greets, accepts EHLO (offering AUTH LOGIN), AUTH LOGIN, MAIL, RCPT, DATA and the
// message, RSET, and answers QUIT with 221 (leaving the close to the client). Everything each
// connection received is kept.
class ScriptedSmtpServer : public QObject {
    Q_OBJECT
public:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray received;
        QByteArray pending;  // bytes not yet split into lines
        bool inData = false;
        int authStep = 0;  // 1 after AUTH LOGIN, 2 after the user name
        void send(const QByteArray& bytes);
        void sendLater(int ms, const QByteArray& bytes);
        void drop();
        // Drops the connection with a reset.
        void reset();
    };

    ScriptedSmtpServer();
    quint16 port() const { return server_.serverPort(); }

    // Sent when a connection opens; empty: the server never greets.
    QByteArray greeting = "220 mx.scripted.test ESMTP\r\n";
    QByteArray ehloReply = "250-mx.scripted.test\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n";
    QByteArray authReply = "235 2.7.0 Authentication successful\r\n";
    // Runs first for every command line (without CR LF); returns true when it answered.
    std::function<bool(Connection&, const QByteArray& line)> script;

    int connectionCount() const { return int(connections_.size()); }
    QByteArray received(int connection) const { return connections_.at(connection)->received; }
    // The message data of every DATA phase, in order (without the final dot line).
    QList<QByteArray> messages;

private:
    void onConnection();
    void onData(Connection& c);
    void onLine(Connection& c, const QByteArray& line);

    QTcpServer server_;
    QList<std::shared_ptr<Connection>> connections_;
    QByteArray dataBuffer_;
};

// An SMTP channel over a buffer: it connects at once (or fails with `refuseWith`), records what
// is sent, and delivers the replies `respond` gives as one chunk each on the next event round.
class BufferChannel : public mail::SmtpChannel {
    Q_OBJECT
public:
    qint16 State() const override { return state_; }
    void Connect(const QString& host, quint16 port) override;
    void Close() override { state_ = kClosed; }
    void SendData(const QString& text) override;
    QString GetData() override;

    // Delivers a chunk from the peer on the next event round (unless closed).
    void deliver(const QString& chunk);
    // The peer closes the connection.
    void drop();

    QString greeting = QStringLiteral("220 buffer ESMTP\r\n");
    std::function<QString(const QString& sent)> respond;
    int refuseWith = 0;
    bool hangOnConnect = false;  // stays "connecting" (state 6) for ever
    QString sent;
    QStringList connects;

private:
    qint16 state_ = kClosed;
    QString inbox_;
};

}  // namespace torvalen::test
