#pragma once

#include <QObject>
#include <QString>

#include "core/Links.h"
#include "servers/ResponseServer.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

class ListenPolicy;
class SharedPieces;

// The XML status port for remote consoles. Every connection gets the status text and is then
// closed. The text is "IBOKRUOK2" after the port has been (re)opened and the status document of
// the last alert-free poll cycle after that; while resources are in alert the port is closed,
// so a console sees a refused connection as the alarm. Runs in service mode only.
class XmlStatusPort : public QObject, public core::XmlStatusLink, public core::NetPortLink {
    Q_OBJECT
public:
    static constexpr const char* kReadyText = "IBOKRUOK2";

    XmlStatusPort(core::AgentContext& ctx, ListenPolicy& policy, SharedPieces& pieces,
                  QObject* parent = nullptr);

    // The port listened on; Init copies NetPort into it.
    qint16 Port = 0;

    // Takes NetPort, resets the status text to "IBOKRUOK2" and (re)opens the listener on the
    // ListenAddress addresses (every local address by default). Does nothing in the interactive
    // program. A failure is reported through LogStatus; the port then stays closed until the next
    // alert-free cycle tries again.
    void Init();

    // The Status property. The empty text closes the listener (the stored text is kept); any
    // other text becomes the status text and, when the listener is closed or failed, reopens it
    // through Init (which serves "IBOKRUOK2" first).
    void setStatus(const QByteArray& utf8) override;
    QByteArray statusText() const { return status_; }

    // The setup window's network-port edit.
    void setNetPort(qint16 port) override { Port = port; }

    ResponseServer& server() { return server_; }
    // What a client connecting now is sent: the status text, a large document as the file the
    // status page shares.
    platform::Response response();

private:
    core::AgentContext& ctx_;
    ListenPolicy& policy_;
    SharedPieces& pieces_;
    QByteArray status_;  // UTF-8
    ResponseServer server_;
};

}  // namespace torvalen::servers
