#pragma once

#include <memory>

#include "platform/NetworkProvider.h"
#include "platform/ServiceDiscovery.h"

namespace torvalen::platform {

// Service discovery through the machine's Avahi daemon (libavahi-client, over the system
// D-Bus; DBUS_SYSTEM_BUS_ADDRESS names another bus). Each browse opens a client of its own on
// the calling thread and closes it before returning; nothing runs between browses.
class AvahiServiceDiscovery : public ServiceDiscovery {
public:
    NetError browse(const QString& type, bool ipv4, int timeoutMs,
                    QList<DiscoveredService>* out) override;
};

// The network browser's providers: `smb` ("Windows Network") and, after it, the servers the
// local network announces by DNS-SD ("Local network (DNS-SD)"), found through Avahi and listed
// by `smb`, which must outlive the result. Servers are named by their mDNS host names when the
// machine resolves those, else by their addresses.
std::unique_ptr<NetworkProvider> withLocalNetwork(NetworkProvider& smb);

}  // namespace torvalen::platform
