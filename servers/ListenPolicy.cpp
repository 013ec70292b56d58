/*
 * ListenPolicy applies the agent's AllowedClients and ListenAddress settings to each response
 * server before it listens. It logs their problems once per distinct text and rate-limits
 * refused-client warnings. It also renders the listeners' connection counts as metric series.
 * Servers are registered with add, and their listener's clientRefused signal feeds refused.
 * Refused then logs at once or collects counts until the report timer fires. distinctAddresses
 * filters the parsed addresses before ResponseServer::Listen sees them.
 */
#include "servers/ListenPolicy.h"

#include <algorithm>

#include "core/AgentContext.h"

namespace torvalen::servers {

using platform::ResponseListener;
using platform::TcpSocket;

ListenPolicy::ListenPolicy(core::AgentContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {
    report_.setInterval(kReportIntervalMs);
    connect(&report_, &QTimer::timeout, this, &ListenPolicy::report);
}

void ListenPolicy::add(ResponseServer& server, const QString& name, const QString& title) {
    entries_.append({&server, name, title});
    // A copy is captured, because a reference into entries_ could be invalidated when a later add
    // grows the list.
    const Entry e = entries_.last();
    connect(&server.listener(), &ResponseListener::clientRefused, this,
            [this, e](ResponseListener::Refusal why, const QString& address) {
                refused(e, why, address);
            });
}

// Each text is remembered for the object's whole life, so a repeated listen with the same bad
// setting logs nothing new.
void ListenPolicy::warnOnce(const QString& text) {
    if (warned_.contains(text)) return;
    warned_.insert(text);
    ctx_.LogStatus(text);
}

namespace {

bool isWildcard(const platform::IpAddress& a) {
    // Only the first four bytes count for IPv4. A v6 address with a nonzero scope is not a
    // wildcard even when all its bytes are zero.
    const int size = a.v6 ? 16 : 4;
    for (int i = 0; i < size; ++i) {
        if (a.bytes[size_t(i)] != 0) return false;
    }
    return a.scopeId == 0;
}

}  // namespace

QList<platform::IpAddress> ListenPolicy::distinctAddresses(const QList<platform::IpAddress>& in,
                                                           QStringList* warnings) {
    QList<platform::IpAddress> out;
    auto leftOut = [warnings](const platform::IpAddress& a, const QString& why) {
        warnings->append(QStringLiteral("WARNING: ListenAddress \"%1\" %2; it is skipped")
                             .arg(a.toString(), why));
    };
    for (const platform::IpAddress& a : in) {
        // Multicast is first byte 0xff for IPv6 and 224 to 239 for IPv4.
        if (a.v6 ? a.bytes[0] == 0xff : (a.bytes[0] >= 224 && a.bytes[0] <= 239)) {
            leftOut(a, QStringLiteral("is a multicast address, which takes no connections"));
            continue;
        }
        if (!a.v6 && a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 &&
            a.bytes[3] == 255) {
            leftOut(a, QStringLiteral("is the broadcast address, which takes no connections"));
            continue;
        }
        // Duplicates are caught only after the filters above, so a repeated multicast address is
        // warned about as multicast each time.
        if (out.contains(a)) {
            leftOut(a, QStringLiteral("is given more than once"));
            continue;
        }
        const auto wildcard = std::find_if(out.cbegin(), out.cend(), [&a](const auto& w) {
            return w.v6 == a.v6 && isWildcard(w);
        });
        if (wildcard != out.cend()) {
            leftOut(a, QStringLiteral("is covered by \"%1\"").arg(wildcard->toString()));
            continue;
        }
        if (isWildcard(a)) {
            // Every address of the family is covered: those already taken go.
            for (qsizetype i = out.size() - 1; i >= 0; --i) {
                if (out[i].v6 != a.v6) continue;
                leftOut(out[i], QStringLiteral("is covered by \"%1\"").arg(a.toString()));
                out.removeAt(i);
            }
        }
        out.append(a);
    }
    return out;
}

TcpSocket::Failure ListenPolicy::listen(ResponseServer& server, quint16 port) {
    QStringList badNetworks;
    // AllowedClients is parsed again on every listen, so the listener always gets the current
    // configuration.
    server.listener().setAllowedClients(
        platform::ClientNetworks::parse(ctx_.config.AllowedClients, &badNetworks));
    for (const QString& bad : std::as_const(badNetworks)) {
        warnOnce(QStringLiteral("WARNING: AllowedClients entry \"%1\" is not a network "
                                "(address/prefix); it is left out")
                     .arg(bad));
    }
    QList<platform::IpAddress> addresses;
    QStringList entries = platform::splitAddressList(ctx_.config.ListenAddress);
    if (entries.size() > kMaxListenAddresses) {
        warnOnce(QStringLiteral("WARNING: ListenAddress holds %1 entries; only the first %2 are "
                                "used")
                     .arg(entries.size())
                     .arg(kMaxListenAddresses));
        // The cap applies to entries before parsing, so unparsable entries count towards the limit
        // too.
        entries.resize(kMaxListenAddresses);
    }
    for (const QString& text : std::as_const(entries)) {
        platform::IpAddress a;
        if (platform::IpAddress::parse(text, &a))
            addresses.append(a);
        else
            warnOnce(QStringLiteral("WARNING: ListenAddress \"%1\" is not an IP address; "
                                    "it is skipped")
                         .arg(text));
    }
    QStringList merged;
    addresses = distinctAddresses(addresses, &merged);
    for (const QString& warning : std::as_const(merged))
        warnOnce(warning);
    // An empty ListenAddress passes an empty list to Listen. Only a non-empty one that leaves no
    // usable address closes the listener and fails.
    const bool some = !entries.isEmpty();
    if (some && addresses.isEmpty()) {
        // No address left to listen on: nothing is opened rather than every address.
        server.CloseListener();
        return {TcpSocket::kErrAddressNotAvailable,
                QStringLiteral("ListenAddress holds no usable address")};
    }
    QList<ResponseListener::Skipped> skipped;
    // Listen reports per-address failures in `skipped` and returns its overall result in `f`,
    // which is passed back unchanged.
    const TcpSocket::Failure f = server.Listen(port, addresses, &skipped);
    for (const ResponseListener::Skipped& s : std::as_const(skipped)) {
        warnOnce(QStringLiteral("WARNING: cannot listen on ListenAddress \"%1\" (%2-%3); "
                                "it is skipped")
                     .arg(s.address)
                     .arg(s.failure.number)
                     .arg(s.failure.description));
    }
    return f;
}

void ListenPolicy::refused(const Entry& e, ResponseListener::Refusal why, const QString& address) {
    // Slot 0 collects NotAllowed refusals and slot 1 every other reason. Only the last address and
    // listener title are kept for the message.
    Pending& p = pending_[why == ResponseListener::Refusal::NotAllowed ? 0 : 1];
    ++p.count;
    p.address = address;
    p.title = e.title;
    // The first refusal after a quiet period is logged at once and starts the timer. Later ones
    // are counted until the next timeout. For example, three quick refusals log "1" at once and
    // then "2" at the timeout.
    if (!reporting_) report();
}

void ListenPolicy::report() {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        Pending& p = pending_[i];
        if (p.count == 0) continue;
        any = true;
        const QString what =
            i == 0 ? QStringLiteral("from outside AllowedClients")
                   : QStringLiteral("from an address that already held %1 connections")
                         .arg(ResponseServer::kMaxPerAddress);
        ctx_.LogStatus(QStringLiteral("WARNING: %1 connection(s) %2 reset at once in the last "
                                      "minute; the last from %3 to %4")
                           .arg(p.count)
                           .arg(what, p.address, p.title));
        // Resetting the slot means the next report counts only refusals since this one. The totals
        // in series come from the listener and are not affected.
        p = Pending();
    }
    // Logging again only after a quiet minute without anything to report.
    reporting_ = any;
    // A timeout with nothing pending stops the timer and clears reporting_, so the next refusal is
    // logged immediately again.
    if (any)
        report_.start();
    else
        report_.stop();
}

QByteArray ListenPolicy::series() const {
    // The output is the Prometheus text format: HELP and TYPE lines, then one sample per listener.
    QByteArray out;
    out +=
        "# HELP torvalen_connections_open Connections open on each listener of the agent.\n"
        "# TYPE torvalen_connections_open gauge\n";
    for (const Entry& e : entries_) {
        out += "torvalen_connections_open{listener=\"" + e.name.toLatin1() + "\"} " +
               QByteArray::number(e.server->openConnections()) + '\n';
    }
    out +=
        "# HELP torvalen_connections_refused_total Clients reset at accept, before anything "
        "was read: not_allowed (outside AllowedClients) or address_limit (the client's "
        "address already held the connections one address may hold).\n"
        "# TYPE torvalen_connections_refused_total counter\n";
    for (const Entry& e : entries_) {
        const ResponseListener& l = e.server->listener();
        // Each listener gets two refused samples, one per reason label, even when a count is zero.
        out += "torvalen_connections_refused_total{listener=\"" + e.name.toLatin1() +
               "\",reason=\"not_allowed\"} " +
               QByteArray::number(l.refused(ResponseListener::Refusal::NotAllowed)) + '\n';
        out += "torvalen_connections_refused_total{listener=\"" + e.name.toLatin1() +
               "\",reason=\"address_limit\"} " +
               QByteArray::number(l.refused(ResponseListener::Refusal::AddressLimit)) + '\n';
    }
    return out;
}

}  // namespace torvalen::servers
