#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>

#include "platform/TcpSocket.h"
#include "servers/HttpRequest.h"

namespace torvalen::servers {

// One accepted client of the metrics endpoint: an HTTP/1.1 connection that stays open for
// further requests (keep-alive) until the client asks to close it, goes idle, or sends
// something that cannot be framed.
//
// Requests are answered one at a time and in order; the next one (pipelined or not) is read
// only once the previous response has been handed to the system, so a client that sends
// faster than it reads cannot pile up output here. A response that ends the connection is
// followed by the end of the sending direction; the socket is closed when the client closes
// its side, so that nothing the client has not read yet is cut off by a reset.
class MetricsConnection : public QObject {
    Q_OBJECT
public:
    // Builds the whole response (status line, headers, body) to a request; `keepAlive` tells
    // the responder whether the connection stays open after it.
    using Responder = std::function<QByteArray(const HttpRequest& request, bool keepAlive)>;
    // Input waiting to be answered beyond this many bytes drops the connection.
    static constexpr qsizetype kMaxBufferedBytes =
        HttpRequest::kMaxHeadBytes + HttpRequest::kMaxBodyBytes + 4096;

    MetricsConnection(Responder respond, int idleTimeoutMs, QObject* parent = nullptr);

    platform::TcpSocket& socket() { return socket_; }
    // Starts serving the accepted socket.
    void start();

    // "HTTP/1.1 <status>" with a short text body, for requests the endpoint cannot serve.
    static QByteArray plainResponse(const char* status, const QByteArray& body, bool keepAlive,
                                    const QByteArray& extraHeaders = QByteArray());

signals:
    // The connection has ended (closed, dropped or failed); emitted once.
    void finished(MetricsConnection* self);

private:
    void serve();
    void sent();
    void idleCheck();
    void end(bool drop);

    Responder respond_;
    platform::TcpSocket socket_;
    QTimer idle_;
    QByteArray input_;
    qint64 lastQueued_ = -1;
    bool closing_ = false;  // the last response ends the connection
    bool shut_ = false;
    bool ended_ = false;
};

}  // namespace torvalen::servers
