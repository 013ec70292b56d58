#pragma once

#include <QByteArray>
#include <QObject>

#include "platform/ResponseListener.h"
#include "servers/HttpRequest.h"
#include "servers/MetricsAuth.h"
#include "servers/ResponseServer.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

class ListenPolicy;

// The metrics endpoint on MetricsPort, off when that setting is 0. `GET /metrics` (and HEAD)
// is answered with the metrics of the last complete poll cycle (see BuildMetricsPage) and the
// listeners' own series, as `text/plain; version=0.0.4; charset=utf-8`; any other path gets
// 404, another method on /metrics 405, a request that cannot be framed 400 and one whose head
// is too long 431 (both end the connection). Responses are HTTP/1.1 with Content-Length, and
// connections stay open for further requests, up to half the lifetime; they share the limits
// of every listener of the agent (see ResponseServer). A scrape never measures anything and
// never waits for a cycle: it serves what the last cycle left, built once per cycle and shared
// by every client. Runs in service mode only.
//
// With "MetricsTLSCert" and "MetricsTLSKey" the endpoint speaks HTTPS only; with
// "MetricsUsers" every request needs basic auth of one of the users (see MetricsAuth): without
// it or with a wrong password the answer is 401 with "WWW-Authenticate: Basic". Settings that
// ask for protection the endpoint cannot give keep it off.
class MetricsServer : public QObject, public platform::RequestHandler {
    Q_OBJECT
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    MetricsServer(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Closes the listener if it is open, then listens on MetricsPort (on the ListenAddress
    // addresses), unless that is 0. Does nothing in the interactive program. A failure is
    // reported through LogStatus ("ERROR(MetricsInit)...") and leaves the endpoint off.
    void Init();
    // Closes the listener; connections already open finish normally.
    void CloseListener();
    bool isListening() const { return server_.State() == platform::TcpSocket::sckListening; }

    ResponseServer& server() { return server_; }
    int openConnections() const { return server_.openConnections(); }

    // The whole response to one request.
    platform::Response respond(const HttpRequest& request, bool keepAlive);
    // "HTTP/1.1 <status>" with a short text body, for requests the endpoint cannot serve.
    static QByteArray plainResponse(const char* status, const QByteArray& body, bool keepAlive,
                                    const QByteArray& extraHeaders = QByteArray());

    Step handle(quint64 id, const platform::IpAddress& peer, const QByteArray& input,
                bool peerClosed, platform::Response* out, qsizetype* consumed) override;
    void ended(quint64 id) override { auth_.forget(id); }

private:
    const QByteArray& page();

    // Applies the TLS and user settings; false (reported) when they cannot be used.
    bool applySecurity();

    core::AgentContext& ctx_;
    ListenPolicy& policy_;
    MetricsAuth auth_;
    ResponseServer server_;
    // The page of the report generation it was built from.
    QByteArray page_;
    quint64 pageGeneration_ = 0;
    bool pageBuilt_ = false;
};

}  // namespace torvalen::servers
