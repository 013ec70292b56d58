#include "servers/StatusPageServer.h"

#include "core/AgentContext.h"
#include "servers/ListenPolicy.h"
#include "servers/StatusPage.h"

namespace torvalen::servers {

using platform::TcpSocket;

StatusPageServer::StatusPageServer(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), server_([this] { return pageParts(); }) {
    server_.setCloseAfterRequest(true);
}

platform::Response StatusPageServer::pageParts() {
    HeadKey head;
    head.remaining = qint64(ctx_.config.PollInterval) - qint64(ctx_.poll.PollCountdown);
    head.polling = ctx_.poll.IsPolling;
    head.resources = ctx_.Resources.count();
    if (ctx_.mailContact) {
        head.toName = ctx_.mailContact->ToName();
        head.toAddress = ctx_.mailContact->ToAddress();
    }
    if (head != headKey_ || head_.isNull()) {
        head_ = statusPageHead(ctx_);
        headKey_ = head;
    }
    // While a cycle measures the page has no rows; the last ones are kept for its end.
    const bool polling = ctx_.poll.IsPolling;
    const quint64 table = ctx_.Resources.generation();
    if (!polling && (table != rowsTable_ || rows_.isNull())) {
        QByteArray fresh = statusPageRows(ctx_);
        // A cycle that changed nothing on the table keeps the bytes the clients already share.
        if (fresh != rows_) rows_ = std::move(fresh);
        rowsTable_ = table;
    }
    return platform::Response{
        {head_, polling ? QByteArray() : rows_, ctx_.poll.StatusXml, statusPageEnd()}};
}

QByteArray StatusPageServer::page() {
    const platform::Response r = pageParts();
    QByteArray all;
    all.reserve(r.size());
    for (const QByteArray& p : r.parts)
        all += p;
    return all;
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
