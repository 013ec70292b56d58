#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

#include "platform/ResponseListener.h"
#include "platform/TcpSocket.h"

namespace torvalen::servers {

// A listener of the agent on platform::ResponseListener, with the limits every listener of the
// agent shares: at most kMaxConnections open at once (further clients wait in the system's
// queue rather than being refused), at most kMaxPerAddress of them from one client address
// (more are reset at once), a client dropped when no data moves for the idle time-out or when
// it has been connected for the lifetime, or when it sends without end. By default it answers
// every connection with one response built when the client connected, its bytes shared with
// every other client served the same response; with a request handler it reads requests.
// Nothing here waits in a nested event loop.
class ResponseServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 256;
    static constexpr int kMaxPerAddress = 16;
    static constexpr int kIdleTimeoutMs = 10000;
    static constexpr int kLifetimeMs = 30000;

    using Responder = platform::ResponseListener::Responder;

    explicit ResponseServer(Responder respond, QObject* parent = nullptr);

    // Closes the listener if it is open, then listens on `port` on every local address, or on
    // `addresses` (see platform::ResponseListener::listen). Connections already open are not
    // affected.
    platform::TcpSocket::Failure Listen(
        quint16 port, const QList<platform::IpAddress>& addresses = {},
        QList<platform::ResponseListener::Skipped>* skipped = nullptr);
    // Closes the listener; connections already open finish normally.
    void CloseListener();
    // The listener's state as the socket control reports it: sckListening or sckClosed.
    qint16 State() const;
    quint16 port() const { return listener_.port(); }

    int openConnections() const { return listener_.openConnections(); }
    int maxConnections() const { return maxConnections_; }
    void setMaxConnections(int n);
    void setMaxPerAddress(int n) { listener_.setMaxPerAddress(n); }
    void setIdleTimeoutMs(int ms) { listener_.setIdleTimeoutMs(ms); }
    void setLifetimeMs(int ms) { listener_.setLifetimeMs(ms); }
    // An HTTP server: close once the response is out when the request was read to its end.
    void setCloseAfterRequest(bool on) { listener_.setCloseAfterRequest(on); }

    platform::ResponseListener& listener() { return listener_; }

private:
    platform::ResponseListener listener_;
    int maxConnections_ = kMaxConnections;
};

}  // namespace torvalen::servers
