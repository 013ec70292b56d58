#pragma once

#include <sys/socket.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>

namespace torvalen::platform {

// An IPv4 or IPv6 address in the form the listeners compare: IPv4 addresses (also those an
// IPv6 socket reports as IPv4-mapped) as four bytes, IPv6 addresses as sixteen.
struct IpAddress {
    bool v6 = false;
    std::array<quint8, 16> bytes{};
    quint32 scopeId = 0;  // the interface of a link-local IPv6 address; 0: none

    static bool fromSockaddr(const sockaddr* sa, IpAddress* out);
    // "192.0.2.7", "2001:db8::7", "fe80::1%eth0"; false when it is none of these.
    static bool parse(const QString& text, IpAddress* out);
    QString toString() const;
    // The key under which connections from one client are counted: an IPv4 address, or the
    // /64 network of an IPv6 address (what one host or subscriber is given).
    QByteArray clientKey() const;
    bool operator==(const IpAddress&) const = default;
};

// A network in CIDR form: "192.0.2.0/24", "2001:db8::/32"; an address alone is a network of
// one address.
struct IpNetwork {
    IpAddress base;  // with the host bits cleared
    int prefix = 0;

    static bool parse(const QString& text, IpNetwork* out);
    bool contains(const IpAddress& a) const;
    QString toString() const;
};

// The entries of a list setting: split at blanks and commas, empty entries dropped.
QStringList splitAddressList(const QString& text);

// A list of networks; an empty list means every client. A list whose every entry is bad allows
// no client: a restriction that cannot be read is not lifted.
class ClientNetworks {
public:
    // Parses `text`; entries that are not networks are left out and listed in `bad`.
    static ClientNetworks parse(const QString& text, QStringList* bad);
    bool allowsAll() const { return !restricted_; }
    bool allows(const IpAddress& a) const;
    const QList<IpNetwork>& networks() const { return networks_; }

private:
    QList<IpNetwork> networks_;
    bool restricted_ = false;
};

}  // namespace torvalen::platform
