#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include "platform/NetworkProvider.h"

namespace torvalen::platform {

// One service instance announced on the local network (DNS-SD), resolved.
struct DiscoveredService {
    QString name;      // the instance name, e.g. "FILESRV"
    QString hostName;  // e.g. "filesrv.local"
    QString address;   // the host's address, e.g. "192.168.1.20"
    quint16 port = 0;
    bool operator==(const DiscoveredService&) const = default;
};

// Service discovery on the local network (DNS-SD over multicast DNS), as the machine's
// discovery service answers it.
class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;

    // Lists the instances of `type` (e.g. "_smb._tcp") announced now, each resolved to its host
    // and an address (IPv4 with `ipv4`, else of any family). Waits at most `timeoutMs`: TimedOut
    // when the list was not complete by then; instances not resolved by then are left out.
    // NoService when the discovery service of the machine is not running. Thread-safe.
    virtual NetError browse(const QString& type, bool ipv4, int timeoutMs,
                            QList<DiscoveredService>* out) = 0;
};

}  // namespace torvalen::platform
