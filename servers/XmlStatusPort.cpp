/*
 * Serves one status text to every connection on the XML port. Init resets the text to the ready
 * text and opens the listener through ListenPolicy. setStatus either closes the listener on an
 * empty text or stores the text and reopens a closed or failed listener.
 */
#include "servers/XmlStatusPort.h"

#include "core/AgentContext.h"
#include "servers/ListenPolicy.h"
#include "servers/SharedPieces.h"

namespace torvalen::servers {

using platform::TcpSocket;

XmlStatusPort::XmlStatusPort(core::AgentContext& ctx, ListenPolicy& policy, SharedPieces& pieces,
                             QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), pieces_(pieces), server_([this] {
          return response();
      }) {}

platform::Response XmlStatusPort::response() {
    platform::Response r;
    // A document that the pieces hold as a file is sent from it, and otherwise the bytes are sent.
    r.files[0] = pieces_.documentFile(status_);
    if (!r.files[0]) r.parts[0] = status_;
    return r;
}

void XmlStatusPort::Init() {
    if (ctx_.IsInteractive) return;
    // NetPort is read again on each Init, replacing any value set through setNetPort.
    Port = ctx_.config.NetPort;
    // Reset before listening, so the first client after a reopen gets the ready text.
    status_ = QByteArray(kReadyText);
    const TcpSocket::Failure f = Port > 0 ? policy_.listen(server_, static_cast<quint16>(Port))
                                          : TcpSocket::Failure{TcpSocket::kErrInvalidArgument,
                                                               QStringLiteral("Invalid port")};
    if (f.ok()) return;
    if (f.number == TcpSocket::kErrAddressInUse) {
        ctx_.LogStatus(QStringLiteral("ERROR(NetInit): Port %1 is already in use by another "
                                      "service on this machine.  Please choose another port.")
                           .arg(Port));
    } else {
        ctx_.LogStatus(QStringLiteral("ERROR(NetInit): %1-%2").arg(f.number).arg(f.description));
    }
}

void XmlStatusPort::setStatus(const QByteArray& utf8) {
    if (utf8.isEmpty()) {
        // status_ is left as it was.
        server_.CloseListener();
        return;
    }
    status_ = utf8;  // shared with the cycle's document (and the status page), not copied
    const qint16 state = server_.State();
    // Init replaces the text just stored with the ready text, so the new text is served only from
    // the next setStatus.
    if (state == TcpSocket::sckClosed || state == TcpSocket::sckError) Init();
}

}  // namespace torvalen::servers
