#include "servers/XmlStatusPort.h"

#include "core/AgentContext.h"
#include "servers/ListenPolicy.h"

namespace torvalen::servers {

using platform::TcpSocket;

XmlStatusPort::XmlStatusPort(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), server_([this] { return statusUtf8_; }) {}

void XmlStatusPort::Init() {
    if (ctx_.IsInteractive) return;
    Port = ctx_.config.NetPort;
    status_ = QString::fromLatin1(kReadyText);
    statusUtf8_ = status_.toUtf8();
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

void XmlStatusPort::setStatus(const QString& text) {
    if (text.isEmpty()) {
        server_.CloseListener();
        return;
    }
    status_ = text;
    statusUtf8_ = status_.toUtf8();
    statusUtf8_.squeeze();  // kept until the next cycle: without the room for the worst case
    const qint16 state = server_.State();
    if (state == TcpSocket::sckClosed || state == TcpSocket::sckError) Init();
}

}  // namespace torvalen::servers
