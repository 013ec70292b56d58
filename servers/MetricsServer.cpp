#include "servers/MetricsServer.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"
#include "servers/MetricsConnection.h"
#include "servers/MetricsPage.h"

namespace torvalen::servers {

using platform::TcpSocket;

MetricsServer::MetricsServer(core::AgentContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx) {
    connect(&listener_, &TcpSocket::ConnectionRequest, this, &MetricsServer::onConnectionRequest);
}

MetricsServer::~MetricsServer() {
    // The connections are children of this object; their sockets close with them.
    for (MetricsConnection* c : std::as_const(open_))
        c->disconnect(this);
}

void MetricsServer::Init() {
    if (ctx_.IsInteractive) return;
    CloseListener();
    const qint16 port = ctx_.config.MetricsPort;
    if (port <= 0) return;
    listener_.setLocalPort(static_cast<quint16>(port));
    const TcpSocket::Failure f = listener_.Listen();
    if (f.ok()) return;
    if (f.number == TcpSocket::kErrAddressInUse) {
        ctx_.LogStatus(QStringLiteral("ERROR(MetricsInit): Port %1 is already in use by another "
                                      "service on this machine.  Please choose another port.")
                           .arg(port));
    } else {
        ctx_.LogStatus(
            QStringLiteral("ERROR(MetricsInit): %1-%2").arg(f.number).arg(f.description));
    }
}

void MetricsServer::CloseListener() {
    if (listener_.State() != TcpSocket::sckClosed) listener_.Close();
}

void MetricsServer::setMaxConnections(int n) {
    maxConnections_ = n < 1 ? 1 : n;
    updatePaused();
}

const QByteArray& MetricsServer::page() {
    const core::CycleReport& report = ctx_.lastCycle;
    if (!pageBuilt_ || pageGeneration_ != report.generation) {
        page_ = BuildMetricsPage(report);
        pageGeneration_ = report.generation;
        pageBuilt_ = true;
    }
    return page_;
}

QByteArray MetricsServer::respond(const HttpRequest& request, bool keepAlive) {
    if (request.path != "/metrics") {
        return MetricsConnection::plainResponse("404 Not Found", "Not found: try /metrics\n",
                                                keepAlive);
    }
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) {
        return MetricsConnection::plainResponse("405 Method Not Allowed", "Method not allowed\n",
                                                keepAlive, "Allow: GET, HEAD\r\n");
    }
    const QByteArray& body = page();
    QByteArray r;
    r.reserve(200 + (head ? 0 : body.size()));
    r += "HTTP/1.1 200 OK\r\nServer: Torvalen/";
    r += product::kVersionText;
    r += "\r\nContent-Type: ";
    r += kContentType;
    r += "\r\nContent-Length: ";
    r += QByteArray::number(body.size());
    r += "\r\n";
    if (!keepAlive) r += "Connection: close\r\n";
    r += "\r\n";
    if (!head) r += body;
    return r;
}

void MetricsServer::onConnectionRequest(qintptr requestId) {
    auto* c = new MetricsConnection(
        [this](const HttpRequest& request, bool keepAlive) { return respond(request, keepAlive); },
        idleTimeoutMs_, this);
    if (!c->socket().Accept(listener_, requestId).ok()) {
        delete c;
        return;
    }
    open_.insert(c);
    connect(c, &MetricsConnection::finished, this, &MetricsServer::onFinished);
    updatePaused();
    c->start();
}

void MetricsServer::onFinished(MetricsConnection* connection) {
    if (!open_.remove(connection)) return;
    connection->deleteLater();
    updatePaused();
}

void MetricsServer::updatePaused() {
    listener_.setAcceptPaused(openConnections() >= maxConnections_);
}

}  // namespace torvalen::servers
