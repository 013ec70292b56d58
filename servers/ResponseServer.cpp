#include "servers/ResponseServer.h"

#include "servers/ResponseConnection.h"

namespace torvalen::servers {

using platform::TcpSocket;

ResponseServer::ResponseServer(Responder respond, QObject* parent)
    : QObject(parent), respond_(std::move(respond)) {
    connect(&listener_, &TcpSocket::ConnectionRequest, this, &ResponseServer::onConnectionRequest);
}

ResponseServer::~ResponseServer() {
    // The connections are children of this object; their sockets close with them.
    for (ResponseConnection* c : std::as_const(open_))
        c->disconnect(this);
}

TcpSocket::Failure ResponseServer::Listen(quint16 port) {
    if (listener_.State() != TcpSocket::sckClosed) listener_.Close();
    listener_.setLocalPort(0);
    listener_.setLocalPort(port);
    return listener_.Listen();
}

void ResponseServer::CloseListener() {
    listener_.Close();
}

void ResponseServer::setMaxConnections(int n) {
    maxConnections_ = n < 1 ? 1 : n;
    updatePaused();
}

void ResponseServer::onConnectionRequest(qintptr requestId) {
    auto* c = new ResponseConnection(idleTimeoutMs_, this);
    if (!c->socket().Accept(listener_, requestId).ok()) {
        delete c;
        return;
    }
    open_.insert(c);
    connect(c, &ResponseConnection::finished, this, &ResponseServer::onFinished);
    updatePaused();
    c->start(respond_());
}

void ResponseServer::onFinished(ResponseConnection* connection) {
    if (!open_.remove(connection)) return;
    connection->deleteLater();
    updatePaused();
}

void ResponseServer::updatePaused() {
    listener_.setAcceptPaused(openConnections() >= maxConnections_);
}

}  // namespace torvalen::servers
