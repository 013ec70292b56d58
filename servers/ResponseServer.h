#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <functional>

#include "platform/TcpSocket.h"

namespace torvalen::servers {

class ResponseConnection;

// A listener that answers every connection with one response (see ResponseConnection).
// Clients are served side by side; each gets the whole response built for it when it
// connected. At most maxConnections() are open at once: while that many are, further clients
// wait in the system's queue rather than being refused. Nothing here waits in a nested event
// loop.
class ResponseServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 256;
    static constexpr int kIdleTimeoutMs = 10000;

    using Responder = std::function<QByteArray()>;

    explicit ResponseServer(Responder respond, QObject* parent = nullptr);
    ~ResponseServer() override;

    // The listening socket.
    platform::TcpSocket& listener() { return listener_; }
    // Closes the listener if it is open, then listens on `port` on every local address.
    // Connections already open are not affected.
    platform::TcpSocket::Failure Listen(quint16 port);
    // Closes the listener; connections already open finish normally.
    void CloseListener();

    int openConnections() const { return static_cast<int>(open_.size()); }
    int maxConnections() const { return maxConnections_; }
    void setMaxConnections(int n);
    void setIdleTimeoutMs(int ms) { idleTimeoutMs_ = ms; }

private:
    void onConnectionRequest(qintptr requestId);
    void onFinished(ResponseConnection* connection);
    void updatePaused();

    Responder respond_;
    platform::TcpSocket listener_;
    QSet<ResponseConnection*> open_;
    int maxConnections_ = kMaxConnections;
    int idleTimeoutMs_ = kIdleTimeoutMs;
};

}  // namespace torvalen::servers
