/*
 * Converts addresses between socket structures, text and the fixed byte form of IpAddress, and
 * tests them against networks. fromSockaddr and IpAddress::parse fold IPv4-mapped IPv6 addresses
 * into plain IPv4, so a client seen on an IPv6 socket matches IPv4 networks. IpNetwork::parse
 * builds on IpAddress::parse and clears the host bits, so contains can compare the base bytes
 * directly. ClientNetworks::parse splits a setting with splitAddressList and keeps each entry that
 * parses as a network.
 */
#include "platform/NetworkAddresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace torvalen::platform {

bool IpAddress::fromSockaddr(const sockaddr* sa, IpAddress* out) {
    IpAddress a;
    // A family other than IPv4 or IPv6 returns false and leaves `out` untouched.
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::memcpy(a.bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
        } else {
            a.v6 = true;
            std::memcpy(a.bytes.data(), in6->sin6_addr.s6_addr, 16);
            a.scopeId = in6->sin6_scope_id;
        }
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool IpAddress::parse(const QString& text, IpAddress* out) {
    QString host = text;
    QString scope;
    // A '%' splits off the scope; "fe80::1%", with nothing after it, is refused.
    if (const qsizetype percent = host.indexOf(QLatin1Char('%')); percent >= 0) {
        scope = host.mid(percent + 1);
        host.truncate(percent);
        if (scope.isEmpty()) return false;
    }
    const QByteArray latin = host.toLatin1();
    IpAddress a;
    if (scope.isEmpty() && ::inet_pton(AF_INET, latin.constData(), a.bytes.data()) == 1) {
        *out = a;
        return true;
    }
    in6_addr in6{};
    if (::inet_pton(AF_INET6, latin.constData(), &in6) != 1) return false;
    // A mapped address given with a scope stays IPv6, so that the scope is kept.
    if (IN6_IS_ADDR_V4MAPPED(&in6) && scope.isEmpty()) {
        std::memcpy(a.bytes.data(), in6.s6_addr + 12, 4);
        *out = a;
        return true;
    }
    a.v6 = true;
    std::memcpy(a.bytes.data(), in6.s6_addr, 16);
    if (!scope.isEmpty()) {
        bool numeric = false;
        a.scopeId = scope.toUInt(&numeric);
        // The scope is either an interface index ("%2") or an interface name looked up now. Index
        // 0, whether given or returned for an unknown name, refuses the address.
        if (!numeric) a.scopeId = ::if_nametoindex(scope.toLocal8Bit().constData());
        if (a.scopeId == 0) return false;
    }
    *out = a;
    return true;
}

QString IpAddress::toString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    QString s = QString::fromLatin1(buf);
    // The scope is written as an interface name while an interface still has that index, otherwise
    // as its number.
    if (v6 && scopeId != 0) {
        char name[IF_NAMESIZE] = {};
        s += QLatin1Char('%') + (::if_indextoname(scopeId, name) ? QString::fromLocal8Bit(name)
                                                                 : QString::number(scopeId));
    }
    return s;
}

QByteArray IpAddress::clientKey() const {
    // For IPv6 the key is the first eight bytes, the /64 network. The scope is not part of it, so
    // fe80::1%eth0 and fe80::2%eth1 share one key.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), v6 ? 8 : 4);
}

bool IpNetwork::parse(const QString& text, IpNetwork* out) {
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    IpNetwork n;
    if (!IpAddress::parse(slash < 0 ? text : text.left(slash), &n.base)) return false;
    const int width = n.base.v6 ? 128 : 32;
    n.prefix = width;
    if (slash >= 0) {
        const QString p = text.mid(slash + 1);
        // The prefix must be one to three decimal digits, no larger than the family's width. "/33"
        // on IPv4, a bare "/" and "/-1" are all refused; without a slash the prefix is the full
        // width.
        if (p.isEmpty() || p.size() > 3) return false;
        for (const QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        n.prefix = p.toInt();
        if (n.prefix > width) return false;
    }
    // Host bits are cleared: "192.0.2.7/24" is the network 192.0.2.0/24.
    for (int bit = n.prefix; bit < width; ++bit)
        n.base.bytes[size_t(bit / 8)] &= quint8(~(0x80u >> (bit % 8)));
    // A network has no scope: "fe80::%eth0/64" gives the same network as "fe80::/64".
    n.base.scopeId = 0;
    *out = n;
    return true;
}

bool IpNetwork::contains(const IpAddress& a) const {
    if (a.v6 != base.v6) return false;
    const int whole = prefix / 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), size_t(whole)) != 0) return false;
    if (prefix % 8 == 0) return true;
    const quint8 mask = quint8(0xFFu << (8 - prefix % 8));
    return (a.bytes[size_t(whole)] & mask) == base.bytes[size_t(whole)];
}

QString IpNetwork::toString() const {
    return base.toString() + QLatin1Char('/') + QString::number(prefix);
}

QStringList splitAddressList(const QString& text) {
    // By hand rather than with a regular expression: the agent reads these lists at every
    // start, and the expression engine would be loaded for nothing else.
    QStringList parts;
    qsizetype start = -1;
    // i runs one past the end so a last entry without a separator is still closed; "a, b,,c" gives
    // a, b and c.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool separator =
            i == text.size() || text.at(i).isSpace() || text.at(i) == QLatin1Char(',');
        if (!separator && start < 0) start = i;
        if (separator && start >= 0) {
            parts.append(text.mid(start, i - start));
            start = -1;
        }
    }
    return parts;
}

ClientNetworks ClientNetworks::parse(const QString& text, QStringList* bad) {
    ClientNetworks c;
    const QStringList entries = splitAddressList(text);
    // restricted_ is set from the entries, not from the networks that parsed. This is how a list
    // of bad entries allows nobody.
    c.restricted_ = !entries.isEmpty();
    for (const QString& entry : entries) {
        IpNetwork n;
        if (IpNetwork::parse(entry, &n))
            c.networks_.append(n);
        else if (bad)
            bad->append(entry);
    }
    return c;
}

bool ClientNetworks::allows(const IpAddress& a) const {
    // Networks are tried in list order; the first one that contains the address decides.
    if (!restricted_) return true;
    for (const IpNetwork& n : networks_)
        if (n.contains(a)) return true;
    return false;
}

}  // namespace torvalen::platform
