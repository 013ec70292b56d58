#pragma once

#include <QObject>

#include "servers/ResponseServer.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

class ListenPolicy;

// The HTTP status page server on WebPort. Every connection gets the status page (see
// BuildStatusPage) as one HTTP/1.0 response, whatever it asks for, and is then closed. Runs in
// service mode only.
//
// The page is built only when something it shows has changed (a cycle starts or ends, the
// countdown ticks, the table or the mail contact changes); until then every client is sent the
// same bytes.
class StatusPageServer : public QObject {
    Q_OBJECT
public:
    StatusPageServer(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent = nullptr);

    // Listens on WebPort (on the ListenAddress addresses; every local address, IPv6 and IPv4,
    // by default) and enables the poll timer. Does
    // nothing in the interactive program. A failure is reported through LogStatus and leaves
    // the server and the poll timer off.
    void WebInit();

    ResponseServer& server() { return server_; }
    // The page a client connecting now is sent.
    QByteArray page();

private:
    // Everything the page depends on, apart from the table's contents (its generation stands
    // for them).
    struct PageKey {
        qint64 remaining = -1;
        bool polling = false;
        const QChar* xml = nullptr;
        qsizetype xmlSize = -1;
        quint64 table = 0;
        int resources = -1;
        QString toName, toAddress;
        bool operator==(const PageKey&) const = default;
    };

    core::AgentContext& ctx_;
    ListenPolicy& policy_;
    // The status document changes once per cycle: its encoding is kept for the pages until then.
    QString xmlSource_;
    QByteArray xmlUtf8_;
    PageKey pageKey_;
    QByteArray page_;
    ResponseServer server_;
};

}  // namespace torvalen::servers
