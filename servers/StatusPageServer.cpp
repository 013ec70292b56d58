/*
 * Builds the status page a client receives as up to four cached parts, so that each part is
 * rebuilt only when what it shows has changed. The head is rebuilt when its key changes: the
 * countdown, the polling flag, the resource count or the mail contact. The rows are rebuilt when
 * the table's generation moves outside a poll cycle. The status document is sent as the shared
 * file when one exists. The constructor gives the server a callback to pageParts and routes API
 * and dashboard request lines to WebApi, which falls back to the same pageParts.
 */
#include "servers/StatusPageServer.h"

#include <QCryptographicHash>

#include "core/AgentContext.h"
#include "servers/ListenPolicy.h"
#include "servers/SharedPieces.h"
#include "servers/StatusPage.h"

namespace torvalen::servers {

using platform::TcpSocket;

StatusPageServer::StatusPageServer(core::AgentContext& ctx, ListenPolicy& policy,
                                   SharedPieces& pieces, QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), pieces_(pieces), api_(ctx), server_([this] {
          return pageParts();
      }) {
    // Each connection gets one response and is closed, so a client cannot keep the listener busy
    // with further requests.
    server_.setCloseAfterRequest(true);
    server_.listener().setRoutes(WebApi::prefixes(), [this](const QByteArray& line) {
        return api_.respond(line, [this] { return pageParts(); });
    });
}

platform::Response StatusPageServer::pageParts() {
    HeadKey head;
    // Changes every tick of the countdown, for example interval 300 and countdown 120 gives 180,
    // so the head is rebuilt about once a second while everything else stays cached.
    head.remaining = qint64(ctx_.config.PollInterval) - qint64(ctx_.poll.PollCountdown);
    head.polling = ctx_.poll.IsPolling;
    head.resources = ctx_.Resources.count();
    if (ctx_.mailContact) {
        head.toName = ctx_.mailContact->ToName();
        head.toAddress = ctx_.mailContact->ToAddress();
    }
    // The isNull test forces the first build even when the first key equals the default key.
    if (head != headKey_ || head_.isNull()) {
        head_ = statusPageHead(ctx_);
        headKey_ = head;
    }
    // While a cycle measures the page has no rows; the last ones are kept for its end.
    const bool polling = ctx_.poll.IsPolling;
    const quint64 table = ctx_.Resources.generation();
    if (!polling && (table != rowsTable_ || !rowsBuilt_)) {
        QByteArray fresh = statusPageRows(ctx_);
        // A cycle that changed nothing on the table keeps the piece the clients already share.
        QByteArray digest = QCryptographicHash::hash(fresh, QCryptographicHash::Sha256);
        // When the rebuilt bytes hash the same, rowsFile_ keeps its old pointer, so connections
        // still sending it and new ones share one file.
        if (!rowsBuilt_ || digest != rowsDigest_) {
            rowsDigest_ = std::move(digest);
            rowsFile_ = SharedPieces::fileOf(fresh);
            rows_ = rowsFile_ ? QByteArray() : std::move(fresh);
        }
        rowsBuilt_ = true;
        rowsTable_ = table;
    }
    platform::Response r;
    r.parts[0] = head_;
    // While polling, slots 1 are left empty and the page goes out without rows.
    if (!polling) {
        r.files[1] = rowsFile_;
        if (!rowsFile_) r.parts[1] = rows_;
    }
    r.files[2] = pieces_.documentFile(ctx_.poll.StatusXml);
    if (!r.files[2]) r.parts[2] = ctx_.poll.StatusXml;
    r.parts[3] = statusPageEnd();
    return r;
}

QByteArray StatusPageServer::page() {
    return pageParts().joined();
}

void StatusPageServer::WebInit() {
    if (ctx_.IsInteractive) return;
    const qint16 port = ctx_.config.WebPort;
    // A port of zero or less never reaches the policy; it is reported as an invalid-argument
    // failure.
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
    // The poll timer starts only after a successful listen, and only when the context has one.
    if (ctx_.pollTimer) ctx_.pollTimer->setPollTimerEnabled(true);
}

}  // namespace torvalen::servers
