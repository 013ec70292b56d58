#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <functional>

#include "platform/TcpSocket.h"

class QSocketNotifier;

namespace torvalen::platform {

// A TCP listener on every local address (IPv6 and IPv4) that answers each connection with one
// response and then closes it. Non-blocking sockets in one epoll set, watched from the event
// loop: a connection costs a few system calls and a small record, no objects of its own.
//
// Each client gets the whole response that the responder gave when it connected. The bytes are
// shared between connections, never copied per connection. A response that fits the socket's
// buffer goes out with one send from the accept handler. Whatever the client sends is read and
// thrown away; once the whole response is handed to the system the sending direction is shut,
// and the connection is closed when the client closes its side, so a close never resets a
// connection before the client has everything.
//
// With closeAfterRequest set (an HTTP server), a client whose whole request head (ending with a
// blank line, and nothing after it) has arrived before its response, and whose response is at
// most kEarlyCloseMaxBytes, is closed as soon as the response is handed over, as web servers
// do, instead of waiting for its close: nothing is left unread, so the close does not reset.
// Any other client is served as above.
//
// A client is dropped (the connection reset) when it neither sends nor takes data for the idle
// time-out (input after the whole response has been sent does not count), when its connection
// reaches the lifetime, whatever it does, or when it has sent more than kMaxInputBytes. At most
// maxConnections are open; further clients wait in the system's queue and are served as places
// become free. All work happens on the thread that owns the object.
class ResponseListener : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<QByteArray()>;

    // More input than any request needs: a client sending more is dropped.
    static constexpr qint64 kMaxInputBytes = 65536;
    // The largest response that closeAfterRequest closes on at once.
    static constexpr qint64 kEarlyCloseMaxBytes = 65536;
    // A listener whose accept failed (out of descriptors) tries again after this long.
    static constexpr int kAcceptRetryMs = 200;

    explicit ResponseListener(Responder respond, QObject* parent = nullptr);
    // Closes the listener and drops every open connection.
    ~ResponseListener() override;

    // Closes the listener if it is open, then listens on `port` (0: any free port).
    TcpSocket::Failure listen(quint16 port);
    // Closes the listener; connections already open finish normally.
    void closeListener();
    bool isListening() const { return listenFd_ >= 0; }
    quint16 port() const { return port_; }

    int openConnections() const { return static_cast<int>(connections_.size()); }
    void setMaxConnections(int n);
    void setIdleTimeoutMs(int ms);
    void setLifetimeMs(int ms);
    void setCloseAfterRequest(bool on) { closeAfterRequest_ = on; }

private:
    struct Connection {
        int fd = -1;
        quint32 tag = 0;  // tells a connection from a later one on the same descriptor
        QByteArray response;
        qint64 sent = 0;
        qint64 input = 0;
        qint64 acceptedMs = 0;
        qint64 activeMs = 0;  // last time data moved
        int unsent = -1;      // bytes the system still held at the last sweep
        bool shut = false;    // the whole response is handed over, sending direction shut
        bool peerClosed = false;
        bool requestEnded = false;  // a blank line has arrived (closeAfterRequest)
        bool closeEarly = false;    // ... before the response started
        quint32 tail = 0;           // the last four bytes received, to find the blank line
        unsigned watched = 0;       // the epoll events asked for
    };

    void onEvents();
    void acceptSome();
    void serve(int fd);
    // Moves data in both directions; false when the connection has ended (and is removed).
    bool pump(Connection& c, bool readable);
    // Reads and throws away what the client sent; false when the connection has ended.
    bool drain(Connection& c);
    // Brings the epoll events asked for in line with the state; false when that failed and
    // the connection was dropped.
    bool watch(Connection& c, bool add);
    void finish(int fd, bool drop);
    void updateAccepting();
    void sweep();
    void updateSweep();

    Responder respond_;
    int epollFd_ = -1;
    int listenFd_ = -1;
    quint16 port_ = 0;
    bool accepting_ = false;
    bool acceptBackoff_ = false;
    QSocketNotifier* notifier_ = nullptr;
    QHash<int, Connection> connections_;
    quint32 nextTag_ = 0;
    int maxConnections_ = 256;
    int idleTimeoutMs_ = 10000;
    int lifetimeMs_ = 30000;
    bool closeAfterRequest_ = false;
    QTimer sweep_;
};

}  // namespace torvalen::platform
