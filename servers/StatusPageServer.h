#pragma once

#include <QObject>

#include "servers/ResponseServer.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// The HTTP status page server on WebPort. Every connection gets the status page (see
// BuildStatusPage) as one HTTP/1.0 response, whatever it asks for, and is then closed. Runs in
// service mode only.
class StatusPageServer : public QObject {
    Q_OBJECT
public:
    explicit StatusPageServer(core::AgentContext& ctx, QObject* parent = nullptr);

    // Listens on WebPort (every local address, IPv6 and IPv4) and enables the poll timer. Does
    // nothing in the interactive program. A failure is reported through LogStatus and leaves
    // the server and the poll timer off.
    void WebInit();

    // The listener (its LocalIP is the address the alert mail links to).
    platform::TcpSocket& listener() { return server_.listener(); }
    ResponseServer& server() { return server_; }

private:
    QByteArray page();

    core::AgentContext& ctx_;
    // The status document changes once per cycle: its encoding is kept for the pages until then.
    QString xmlSource_;
    QByteArray xmlUtf8_;
    ResponseServer server_;
};

}  // namespace torvalen::servers
