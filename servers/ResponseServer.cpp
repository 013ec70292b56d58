#include "servers/ResponseServer.h"

namespace torvalen::servers {

using platform::TcpSocket;

ResponseServer::ResponseServer(Responder respond, QObject* parent)
    : QObject(parent), listener_(std::move(respond)) {
    listener_.setMaxConnections(kMaxConnections);
    listener_.setIdleTimeoutMs(kIdleTimeoutMs);
    listener_.setLifetimeMs(kLifetimeMs);
}

TcpSocket::Failure ResponseServer::Listen(quint16 port) {
    return listener_.listen(port);
}

void ResponseServer::CloseListener() {
    listener_.closeListener();
}

qint16 ResponseServer::State() const {
    return listener_.isListening() ? TcpSocket::sckListening : TcpSocket::sckClosed;
}

void ResponseServer::setMaxConnections(int n) {
    maxConnections_ = n < 1 ? 1 : n;
    listener_.setMaxConnections(maxConnections_);
}

}  // namespace torvalen::servers
