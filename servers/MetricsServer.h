#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>

#include "platform/TcpSocket.h"
#include "servers/HttpRequest.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

class MetricsConnection;

// The metrics endpoint on MetricsPort, off when that setting is 0. `GET /metrics` (and HEAD)
// is answered with the metrics of the last complete poll cycle (see BuildMetricsPage) as
// `text/plain; version=0.0.4; charset=utf-8`; any other path gets 404, another method on
// /metrics 405. Responses are HTTP/1.1 with Content-Length, and connections stay open for
// further requests (see MetricsConnection). A scrape never measures anything and never waits
// for a cycle: it serves what the last cycle left, built once per cycle. Runs in service mode
// only. At most maxConnections() are open at once; further clients wait in the system's queue.
class MetricsServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 256;
    // An open connection without a request for this long is closed.
    static constexpr int kIdleTimeoutMs = 60000;
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    explicit MetricsServer(core::AgentContext& ctx, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Closes the listener if it is open, then listens on MetricsPort on every local address,
    // unless that is 0. Does nothing in the interactive program. A failure is reported through
    // LogStatus ("ERROR(MetricsInit)...") and leaves the endpoint off.
    void Init();
    // Closes the listener; connections already open finish normally.
    void CloseListener();

    platform::TcpSocket& listener() { return listener_; }
    int openConnections() const { return static_cast<int>(open_.size()); }
    void setMaxConnections(int n);
    void setIdleTimeoutMs(int ms) { idleTimeoutMs_ = ms; }

    // The whole response to one request.
    QByteArray respond(const HttpRequest& request, bool keepAlive);

private:
    void onConnectionRequest(qintptr requestId);
    void onFinished(MetricsConnection* connection);
    void updatePaused();
    const QByteArray& page();

    core::AgentContext& ctx_;
    platform::TcpSocket listener_;
    QSet<MetricsConnection*> open_;
    int maxConnections_ = kMaxConnections;
    int idleTimeoutMs_ = kIdleTimeoutMs;
    // The page of the report generation it was built from.
    QByteArray page_;
    quint64 pageGeneration_ = 0;
    bool pageBuilt_ = false;
};

}  // namespace torvalen::servers
