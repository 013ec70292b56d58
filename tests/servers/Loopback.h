#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

// Loopback clients for the status server tests. The servers run on this thread's event loop,
// so every wait here processes events instead of blocking.
namespace torvalen::test {

// Runs the event loop until `done` holds or `ms` pass.
template <typename F>
bool waitFor(F done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// A port that nothing listens on, on every address, and that fits the 16-bit port settings.
inline quint16 freePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

struct FetchResult {
    QByteArray data;
    bool closed = false;   // the server ended the connection after sending
    bool refused = false;  // nothing listens
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
};

// Connects, sends `request` (if any), and reads until the server closes the connection.
inline FetchResult fetch(quint16 port, const QByteArray& request = QByteArray(),
                         const QString& host = QStringLiteral("127.0.0.1"), int ms = 10000) {
    FetchResult r;
    QTcpSocket s;
    bool ended = false;
    QObject::connect(&s, &QTcpSocket::connected, [&] {
        if (!request.isEmpty()) s.write(request);
    });
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { r.data += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError e) {
        r.error = e;
        r.refused = e == QAbstractSocket::ConnectionRefusedError;
        if (e != QAbstractSocket::RemoteHostClosedError) ended = true;
    });
    QObject::connect(&s, &QTcpSocket::disconnected, [&] {
        r.data += s.readAll();
        r.closed = true;
        ended = true;
    });
    s.connectToHost(host, port);
    waitFor([&] { return ended; }, ms);
    return r;
}

}  // namespace torvalen::test
