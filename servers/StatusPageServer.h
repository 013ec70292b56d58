#pragma once

#include <QObject>

#include "servers/ResponseServer.h"
#include "servers/WebApi.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

class ListenPolicy;
class SharedPieces;

// The HTTP status page server on WebPort. Every connection gets the status page (see
// BuildStatusPage) as one HTTP/1.0 response, whatever it asks for, and is then closed, except
// requests for the JSON API and the dashboard (see WebApi), which get those. Runs in service
// mode only.
//
// The page goes out as its pieces (see BuildStatusPage), each built only when something it shows
// has changed and shared by every client sent it: the head with the countdown every second, the
// table's rows when the table changes or a cycle starts or ends, the status document once a
// cycle. So a client that reads slowly holds the large pieces of its cycle, not a page of its
// own second, and the agent's memory is bounded by the page, not by its clients. Large pieces
// are sealed files (see SharedPieces), sent without copying them into each connection.
class StatusPageServer : public QObject {
    Q_OBJECT
public:
    StatusPageServer(core::AgentContext& ctx, ListenPolicy& policy, SharedPieces& pieces,
                     QObject* parent = nullptr);

    // Listens on WebPort (on the ListenAddress addresses; every local address, IPv6 and IPv4,
    // by default) and enables the poll timer. Does
    // nothing in the interactive program. A failure is reported through LogStatus and leaves
    // the server and the poll timer off.
    void WebInit();

    ResponseServer& server() { return server_; }
    WebApi& api() { return api_; }
    // The pieces a client connecting now is sent.
    platform::Response pageParts();
    // The page a client connecting now is sent, in one block.
    QByteArray page();

private:
    // Everything the head depends on.
    struct HeadKey {
        qint64 remaining = -1;
        bool polling = false;
        int resources = -1;
        QString toName, toAddress;
        bool operator==(const HeadKey&) const = default;
    };

    core::AgentContext& ctx_;
    ListenPolicy& policy_;
    SharedPieces& pieces_;
    HeadKey headKey_;
    QByteArray head_;
    // The rows, as a file when they are large (their bytes then stay empty), the table's
    // generation they show (it stands for its contents) and the digest of their bytes.
    bool rowsBuilt_ = false;
    quint64 rowsTable_ = 0;
    QByteArray rows_;
    std::shared_ptr<const platform::SealedFile> rowsFile_;
    QByteArray rowsDigest_;
    WebApi api_;
    ResponseServer server_;
};

}  // namespace torvalen::servers
