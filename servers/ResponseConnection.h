#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "platform/TcpSocket.h"

namespace torvalen::servers {

// One accepted client of a status server: it is sent one response and then closed.
//
// Whatever the client sends is read and thrown away. Once the whole response has been handed
// to the system the sending direction is ended, so the client reads the response and then the
// end of the stream; the connection is closed when the client closes its side. Closing only
// then, with nothing left unread, keeps the close from resetting the connection before the
// client has everything. A client that neither sends nor takes any data for the idle time-out
// is dropped.
class ResponseConnection : public QObject {
    Q_OBJECT
public:
    ResponseConnection(int idleTimeoutMs, QObject* parent = nullptr);

    platform::TcpSocket& socket() { return socket_; }
    // Sends `response` on the accepted socket.
    void start(const QByteArray& response);

signals:
    // The connection has ended (closed, dropped or failed); emitted once.
    void finished(ResponseConnection* self);

private:
    void progress();
    void sent();
    void idleCheck();
    void end(bool drop);

    platform::TcpSocket socket_;
    QTimer idle_;
    qint64 lastQueued_ = -1;
    bool shut_ = false;
    bool ended_ = false;
};

}  // namespace torvalen::servers
