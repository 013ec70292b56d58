/*
 * Applies the shared limits to its ResponseListener at construction and forwards listen, close and
 * state calls to it.
 */
#include "servers/ResponseServer.h"

namespace torvalen::servers {

using platform::TcpSocket;

ResponseServer::ResponseServer(Responder respond, QObject* parent)
    : QObject(parent), listener_(std::move(respond)) {
    listener_.setMaxConnections(kMaxConnections);
    listener_.setMaxPerAddress(kMaxPerAddress);
    listener_.setIdleTimeoutMs(kIdleTimeoutMs);
    listener_.setLifetimeMs(kLifetimeMs);
}

TcpSocket::Failure ResponseServer::Listen(quint16 port, const QList<platform::IpAddress>& addresses,
                                          QList<platform::ResponseListener::Skipped>* skipped) {
    return listener_.listen(port, addresses, skipped);
}

void ResponseServer::CloseListener() {
    listener_.closeListener();
}

qint16 ResponseServer::State() const {
    return listener_.isListening() ? TcpSocket::sckListening : TcpSocket::sckClosed;
}

void ResponseServer::setMaxConnections(int n) {
    // A value below 1 becomes 1, for example 0 gives 1; the clamped value is what maxConnections
    // returns.
    maxConnections_ = n < 1 ? 1 : n;
    listener_.setMaxConnections(maxConnections_);
}

}  // namespace torvalen::servers
