/*
 * Fills localDomain_ from the first of four registry values that is non-empty, and reads no
 * further values after that one. It cleans that text with CleanHostName, and trailing dots are
 * then removed.
 */
#include "hostinfo/IPInfo.h"

namespace torvalen::hostinfo {

const char* const IPInfo::kDefaultDomain = "localdomain";

namespace {

const char* const kTcpipParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char* const kMstcp = "SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP";

}  // namespace

void IPInfo::LoadHostInfo() {
    if (lookedUp_) return;
    // Set before the reads, so a lookup that finds nothing is not repeated and leaves the default.
    lookedUp_ = true;
    struct Source {
        const char* key;
        const char* value;
    };
    const Source sources[] = {
        {kTcpipParameters, "Domain"},
        {kTcpipParameters, "DhcpDomain"},
        {kMstcp, "Domain"},
        {kMstcp, "DhcpDomain"},
    };
    QString found;
    for (const Source& s : sources) {
        // A raw value such as "!!!" is non-empty and stops the search here, then cleans to "" and
        // gives kDefaultDomain; later sources are not tried.
        if (!found.isEmpty()) break;
        found = core::variantText(registry_.RegistryFetchValue(
            platform::kHkeyLocalMachine, QLatin1String(s.key), QLatin1String(s.value)));
    }
    // The greeting needs a domain name: the root's "." ("search ." in a resolver configuration)
    // and a fully qualified form's trailing dot ("example.org.") are not sent.
    QString domain = CleanHostName(found);
    // "example.org.." becomes "example.org"; "." becomes "" and so kDefaultDomain.
    while (domain.endsWith(QLatin1Char('.')))
        domain.chop(1);
    localDomain_ = domain.isEmpty() ? QLatin1String(kDefaultDomain) : domain;
}

QString IPInfo::CleanHostName(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
            u == u'.')
            out += c;
    }
    return out;
}

}  // namespace torvalen::hostinfo
