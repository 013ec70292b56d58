/*
 * Lists the SMB servers announced on the local network as a browsable network. The root gives one
 * network entry, opening that entry browses the service type and dedupes the servers into records,
 * and opening a server is left to the SMB provider. CombinedNetwork merges the top levels of
 * several providers and routes each later open by the record's provider name.
 */
#include "platform/DnsSdNetwork.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>

namespace torvalen::platform {

namespace {

using Record = NetResourceRecord;

// Every record made here is a global-scope container tagged with this provider's name, which is
// what CombinedNetwork routes by.
Record containerRecord(quint32 displayType, const QString& remoteName, const QString& comment) {
    Record r;
    r.scope = Record::kScopeGlobalNet;
    r.type = Record::kTypeAny;
    r.displayType = displayType;
    r.usage = Record::kUsageContainer;
    r.remoteName = remoteName;
    r.comment = comment;
    r.provider = DnsSdNetwork::kProviderName;
    return r;
}

// A name that can stand after "\\" as a server: no separators, no control characters.
bool usableServerName(const QString& name) {
    // Matches a backslash, a slash, whitespace or any control character from 0x00 to 0x1f.
    static const QRegularExpression bad(QStringLiteral("[\\\\/\\s\\x00-\\x1f]"));
    return !name.isEmpty() && name.size() <= 255 && !name.contains(bad);
}

}  // namespace

const QString DnsSdNetwork::kProviderName = QStringLiteral("Local network (DNS-SD)");
const QString DnsSdNetwork::kServiceType = QStringLiteral("_smb._tcp");

DnsSdNetwork::DnsSdNetwork(std::unique_ptr<ServiceDiscovery> discovery, NetworkProvider& smb,
                           Options options)
    : discovery_(std::move(discovery)), smb_(smb), options_(options) {}

DnsSdNetwork::~DnsSdNetwork() = default;

QList<Record> DnsSdNetwork::recordsFrom(const QList<DiscoveredService>& services, bool hostNames) {
    // One record per server (a server announced on several interfaces or under several
    // instance names is listed once), ordered by name.
    QMap<QString, Record> byName;
    for (const DiscoveredService& s : services) {
        // With hostNames false the server is named by its address instead of its host name.
        QString server = hostNames ? s.hostName : s.address;
        // A fully qualified name such as "nas.local." loses its final dot.
        if (server.endsWith(QLatin1Char('.'))) server.chop(1);
        if (!usableServerName(server)) continue;
        // Case-folded, so "NAS" and "nas" count as one server; the first service met keeps its
        // instance name as the comment.
        const QString key = server.toCaseFolded();
        if (byName.contains(key)) continue;
        byName.insert(
            key, containerRecord(Record::kDisplayServer, QStringLiteral("\\\\") + server, s.name));
    }
    // QMap keeps its keys sorted, so the records come out in the order of their folded names.
    return byName.values();
}

// Scans only "hosts:" lines; any word starting with "mdns" counts, so "mdns4_minimal" does too. An
// unreadable file means false.
bool DnsSdNetwork::systemResolvesMdns(const QString& nsswitchFile) {
    QFile f(nsswitchFile);
    if (!f.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        QByteArray line = raw.trimmed();
        if (!line.startsWith("hosts:")) continue;
        // Cuts off a trailing comment, so a "mdns" word inside it is not counted.
        if (const qsizetype hash = line.indexOf('#'); hash >= 0) line.truncate(hash);
        // Skips the six characters of "hosts:" and splits the rest on single spaces after
        // collapsing whitespace.
        for (const QByteArray& word : line.mid(6).simplified().split(' ')) {
            if (word.startsWith("mdns")) return true;
        }
    }
    return false;
}

NetError DnsSdNetwork::open(const Record& container, std::unique_ptr<NetworkEnumeration>* out) {
    out->reset();
    // A default-constructed record stands for the root, which lists just this provider's one
    // network entry.
    if (container == Record()) {
        *out = std::make_unique<ListedEnumeration>(
            QList<Record>{containerRecord(Record::kDisplayNetwork, kProviderName, QString())});
        return NetError::None;
    }
    if (!container.isContainer()) return NetError::NotContainer;
    if (container.displayType == Record::kDisplayNetwork) {
        // Only this provider's own network entry can be browsed here.
        if (container.remoteName != kProviderName) return NetError::NotContainer;
        QList<DiscoveredService> services;
        const NetError error =
            discovery_->browse(kServiceType, !options_.hostNames, options_.timeoutMs, &services);
        if (error != NetError::None) return error;
        *out = std::make_unique<ListedEnumeration>(recordsFrom(services, options_.hostNames));
        return NetError::None;
    }
    // Server records are opened by the SMB provider, which lists their shares.
    if (container.displayType == Record::kDisplayServer) return smb_.open(container, out);
    return NetError::NotContainer;
}

bool DnsSdNetwork::folderExists(const QString& path) {
    return smb_.folderExists(path);
}

CombinedNetwork::CombinedNetwork(NetworkProvider& first, std::vector<Member> others)
    : first_(first), others_(std::move(others)) {}

CombinedNetwork::~CombinedNetwork() = default;

// At the root, reads every provider's whole top level into one list. Any other record goes to the
// member whose name matches its provider field, or else to the first provider.
NetError CombinedNetwork::open(const Record& container, std::unique_ptr<NetworkEnumeration>* out) {
    out->reset();
    if (container == Record()) {
        // The providers' own top levels, one after the other.
        QList<Record> all;
        std::vector<NetworkProvider*> providers{&first_};
        for (const Member& m : others_)
            providers.push_back(m.provider.get());
        NetError firstError = NetError::None;
        for (NetworkProvider* p : providers) {
            std::unique_ptr<NetworkEnumeration> e;
            NetError error = p->open(container, &e);
            // Reads in batches of 64 for at most 1000 rounds, stopping at an error or at a round
            // that adds nothing.
            for (int batch = 0; error == NetError::None && e && batch < 1000; ++batch) {
                const qsizetype before = all.size();
                error = e->next(64, &all);
                if (all.size() == before) break;
            }
            // Only the first error is kept; later providers are still read.
            if (error != NetError::None && firstError == NetError::None) firstError = error;
        }
        // An error is reported only when no provider gave any record, so one failing provider does
        // not hide the others.
        if (all.isEmpty() && firstError != NetError::None) return firstError;
        *out = std::make_unique<ListedEnumeration>(std::move(all));
        return NetError::None;
    }
    for (const Member& m : others_) {
        // The first member whose name matches handles the record; with duplicate names the later
        // ones are never reached.
        if (container.provider == m.providerName) return m.provider->open(container, out);
    }
    // Records whose provider name matches no member, including the first provider's own, go to the
    // first provider.
    return first_.open(container, out);
}

}  // namespace torvalen::platform
