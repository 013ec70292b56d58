#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

#include "platform/ResponseListener.h"
#include "platform/TcpSocket.h"

namespace torvalen::servers {

// A listener that answers every connection with one response (see platform::ResponseListener).
// Clients are served side by side; each gets the whole response built for it when it
// connected, the bytes shared with every other client served the same response. At most
// maxConnections() are open at once: while that many are, further clients wait in the
// system's queue rather than being refused. A client is dropped when it stays idle for the
// idle time-out, when it has been connected for the lifetime, or when it sends without end.
// Nothing here waits in a nested event loop.
class ResponseServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 256;
    static constexpr int kIdleTimeoutMs = 10000;
    static constexpr int kLifetimeMs = 30000;

    using Responder = std::function<QByteArray()>;

    explicit ResponseServer(Responder respond, QObject* parent = nullptr);

    // Closes the listener if it is open, then listens on `port` on every local address.
    // Connections already open are not affected.
    platform::TcpSocket::Failure Listen(quint16 port);
    // Closes the listener; connections already open finish normally.
    void CloseListener();
    // The listener's state as the socket control reports it: sckListening or sckClosed.
    qint16 State() const;
    quint16 port() const { return listener_.port(); }

    int openConnections() const { return listener_.openConnections(); }
    int maxConnections() const { return maxConnections_; }
    void setMaxConnections(int n);
    void setIdleTimeoutMs(int ms) { listener_.setIdleTimeoutMs(ms); }
    void setLifetimeMs(int ms) { listener_.setLifetimeMs(ms); }
    // An HTTP server: close once the response is out when the request was read to its end.
    void setCloseAfterRequest(bool on) { listener_.setCloseAfterRequest(on); }

private:
    platform::ResponseListener listener_;
    int maxConnections_ = kMaxConnections;
};

}  // namespace torvalen::servers
