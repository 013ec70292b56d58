#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include "platform/NetworkAddresses.h"
#include "servers/ResponseServer.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// What the agent's listeners share: the addresses they listen on ("ListenAddress") and the
// clients they serve ("AllowedClients"), the warnings about both, and the report of refused
// clients.
//
// A listener started through listen() takes the settings as they are then. An entry of either
// setting that is not an address (network) is left out with one warning naming it; an address
// that cannot be listened on is skipped with one warning naming it and the reason. Each warning
// is logged once for as long as the agent runs. A client reset at accept (outside
// AllowedClients, or over the per-address limit) is counted; the first of a kind is logged at
// once, the rest at most once a minute with their count, so that a scan cannot flood the log.
class ListenPolicy : public QObject {
    Q_OBJECT
public:
    static constexpr int kReportIntervalMs = 60000;
    // The most ListenAddress entries taken; the rest are left out with one warning.
    static constexpr int kMaxListenAddresses = 64;

    explicit ListenPolicy(core::AgentContext& ctx, QObject* parent = nullptr);

    // Registers a listener under its name in the metrics ("status_page", "xml_port",
    // "metrics") and in the log ("the status page"...).
    void add(ResponseServer& server, const QString& name, const QString& title);
    // Applies AllowedClients to `server` and listens on `port` on the ListenAddress addresses.
    // When ListenAddress names addresses but none of them is one, nothing is opened and the
    // failure is 10049 (address not available).
    platform::TcpSocket::Failure listen(ResponseServer& server, quint16 port);
    // The metrics of the listeners: open connections and refused clients, each listener and
    // reason.
    QByteArray series() const;
    void setReportIntervalMs(int ms) { report_.setInterval(ms); }

    // The addresses to listen on, each once and in their order: a repeated address is left
    // out, and so is one that a wildcard of its family (0.0.0.0, ::) covers; multicast and
    // broadcast addresses, which take no connections, are refused. `warnings` gets one line
    // for each address left out.
    static QList<platform::IpAddress> distinctAddresses(const QList<platform::IpAddress>& in,
                                                        QStringList* warnings);

private:
    struct Entry {
        ResponseServer* server;
        QString name, title;
    };
    void warnOnce(const QString& text);
    void refused(const Entry& e, platform::ResponseListener::Refusal why, const QString& address);
    void report();

    core::AgentContext& ctx_;
    QList<Entry> entries_;
    QSet<QString> warned_;
    // Refusals not yet logged, each reason: how many, the last client and listener.
    struct Pending {
        quint64 count = 0;
        QString address, title;
    } pending_[2];
    bool reporting_ = false;  // a report was logged less than a minute ago
    QTimer report_;
};

}  // namespace torvalen::servers
