#include "servers/StatusPageServer.h"

#include "core/AgentContext.h"
#include "servers/ListenPolicy.h"
#include "servers/StatusPage.h"

namespace torvalen::servers {

using platform::TcpSocket;

StatusPageServer::StatusPageServer(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), server_([this] { return page(); }) {
    server_.setCloseAfterRequest(true);
}

QByteArray StatusPageServer::page() {
    const QString& xml = ctx_.poll.StatusXml;
    PageKey key;
    key.remaining = qint64(ctx_.config.PollInterval) - qint64(ctx_.poll.PollCountdown);
    key.polling = ctx_.poll.IsPolling;
    // The copy kept here shares the document's storage, so any change to the document gives
    // it storage of its own.
    key.xml = xml.constData();
    key.xmlSize = xml.size();
    key.table = ctx_.Resources.generation();
    key.resources = ctx_.Resources.count();
    if (ctx_.mailContact) {
        key.toName = ctx_.mailContact->ToName();
        key.toAddress = ctx_.mailContact->ToAddress();
    }
    if (key == pageKey_ && !page_.isNull()) return page_;
    if (xml.constData() != xmlSource_.constData() || xml.size() != xmlSource_.size()) {
        xmlSource_ = xml;
        xmlUtf8_ = xml.toUtf8();
        xmlUtf8_.squeeze();  // toUtf8 leaves room for three bytes per character
    }
    page_ = BuildStatusPage(ctx_, &xmlUtf8_);
    pageKey_ = key;
    return page_;
}

void StatusPageServer::WebInit() {
    if (ctx_.IsInteractive) return;
    const qint16 port = ctx_.config.WebPort;
    const TcpSocket::Failure f = port > 0 ? policy_.listen(server_, static_cast<quint16>(port))
                                          : TcpSocket::Failure{TcpSocket::kErrInvalidArgument,
                                                               QStringLiteral("Invalid port")};
    if (!f.ok()) {
        if (f.number == TcpSocket::kErrAddressInUse) {
            ctx_.LogStatus(QStringLiteral("ERROR(WebInit) Port %1 is already in use by another "
                                          "service on this machine.  Please choose another port.")
                               .arg(port));
        } else {
            ctx_.LogStatus(
                QStringLiteral("ERROR(WebInit): %1-%2").arg(f.number).arg(f.description));
        }
        return;
    }
    if (ctx_.pollTimer) ctx_.pollTimer->setPollTimerEnabled(true);
}

}  // namespace torvalen::servers
