#pragma once

#include <QString>
#include <memory>

#include "platform/NetworkProvider.h"
#include "platform/ServiceDiscovery.h"

namespace torvalen::platform {

// The file servers that announce themselves on the local network (DNS-SD service "_smb._tcp"),
// one provider, "Local network (DNS-SD)":
//
//   the whole network (the empty record)  ->  the provider (display type Network)
//   the provider                          ->  the announced servers (Server), "\\ADDRESS"
//                                              (or "\\host.local", see Options::hostNames)
//   a server                              ->  its shares, listed by the SMB provider
//
// A server's comment is its announced instance name. Folders are tested by the SMB provider.
// Thread-safe.
class DnsSdNetwork : public NetworkProvider {
public:
    struct Options {
        int timeoutMs = 10000;  // per listing of the provider
        // Servers named by their mDNS host names, which the machine then must resolve (see
        // systemResolvesMdns); else by their IPv4 addresses, which any resolver takes.
        bool hostNames = false;
    };

    static const QString kProviderName;  // "Local network (DNS-SD)"
    static const QString kServiceType;   // "_smb._tcp"

    // `smb` lists the servers' shares and tests folders; it must outlive this object.
    DnsSdNetwork(std::unique_ptr<ServiceDiscovery> discovery, NetworkProvider& smb,
                 Options options);
    ~DnsSdNetwork() override;

    NetError open(const NetResourceRecord& container,
                  std::unique_ptr<NetworkEnumeration>* out) override;
    bool folderExists(const QString& path) override;
    int timeoutMs() const override { return options_.timeoutMs; }

    // The server records of the announced services: one per server name, in the order of the
    // names; services without a usable name are left out.
    static QList<NetResourceRecord> recordsFrom(const QList<DiscoveredService>& services,
                                                bool hostNames);
    // Whether the machine's name service looks up mDNS names (".local"): the hosts line of
    // `nsswitchFile` names an mdns module.
    static bool systemResolvesMdns(
        const QString& nsswitchFile = QStringLiteral("/etc/nsswitch.conf"));

private:
    std::unique_ptr<ServiceDiscovery> discovery_;
    NetworkProvider& smb_;
    const Options options_;
};

// Several providers under one root: the whole network lists the providers of each, and every
// other container goes to the provider whose name it carries (NetResourceRecord::provider), the
// first one for names none of the others has. Folders and the time-out are the first one's.
class CombinedNetwork : public NetworkProvider {
public:
    struct Member {
        QString providerName;
        std::unique_ptr<NetworkProvider> provider;
    };
    // `first` must outlive this object.
    CombinedNetwork(NetworkProvider& first, std::vector<Member> others);
    ~CombinedNetwork() override;

    NetError open(const NetResourceRecord& container,
                  std::unique_ptr<NetworkEnumeration>* out) override;
    bool folderExists(const QString& path) override { return first_.folderExists(path); }
    int timeoutMs() const override { return first_.timeoutMs(); }

private:
    NetworkProvider& first_;
    std::vector<Member> others_;
};

}  // namespace torvalen::platform
