/*
 * Maps network-browse records to SMB helper requests and the helper's listings back to records,
 * one level at a time. open answers the empty root record itself with the single provider record.
 * For any other container, requestFor builds a Browse or List request. call then adds the account
 * from the credentials file, encodes the request and hands it to the shared helper pool with a
 * deadline. recordsFrom turns the reply's entries into child records. folderExists sends a Folder
 * request for UNC paths and checks local paths on the file system, and errorFromErrno maps the
 * reply's errno to a NetError.
 */
#include "platform/SmbNetwork.h"

#include <string.h>

#include <QFileInfo>
#include <QUrl>
#include <cerrno>

#include "platform/SmbCredentials.h"
#include "platform/SmbHelperPool.h"
#include "platform/SmbVolumes.h"

namespace torvalen::platform {

namespace {

using Record = NetResourceRecord;

// explicit_bzero overwrites the bytes in a way the optimiser may not drop, so the secret does not
// stay in the buffer that clear would only mark empty.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// A default-constructed record stands for the whole network, so equality with it, not an empty
// name alone, marks the root.
bool isRoot(const Record& r) {
    return r == Record();
}

// Builds a record that opens one level further (provider, workgroup or server): global scope, any
// type, container usage, this provider.
Record containerRecord(quint32 displayType, const QString& remoteName, const QString& comment) {
    Record r;
    r.scope = Record::kScopeGlobalNet;
    r.type = Record::kTypeAny;
    r.displayType = displayType;
    r.usage = Record::kUsageContainer;
    r.remoteName = remoteName;
    r.comment = comment;
    r.provider = SmbNetwork::kProviderName;
    return r;
}

}  // namespace

const QString SmbNetwork::kProviderName = QStringLiteral("Windows Network");

// Only the helper path and helper count reach the pool; maxIdle and retireIdleMs keep the pool's
// defaults (4 helpers, 60000 ms).
SmbNetwork::SmbNetwork(Options options) : options_(std::move(options)) {
    SmbHelperPool::Options pool;
    pool.helperPath = options_.helperPath;
    pool.maxHelpers = options_.maxHelpers;
    pool_ = std::make_shared<SmbHelperPool>(pool);
}

SmbNetwork::~SmbNetwork() = default;

std::vector<qint64> SmbNetwork::helperPids() const {
    std::vector<qint64> pids;
    for (pid_t p : pool_->helperPids())
        pids.push_back(p);
    return pids;
}

// Maps the errno of a helper reply to a NetError. For example, ENOTDIR becomes NotContainer,
// EINVAL counts as NotFound, and any errno not listed becomes Other.
NetError SmbNetwork::errorFromErrno(int err) {
    switch (err) {
        case 0:
            return NetError::None;
        case ENOTDIR:
            return NetError::NotContainer;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EINVAL:
        case ENAMETOOLONG:
            return NetError::NotFound;
        case EACCES:
        case EPERM:
            return NetError::AccessDenied;
        case ETIMEDOUT:
            return NetError::TimedOut;
        // EADDRNOTAVAIL here is the helper's sign of an unresolvable server name, not an address
        // fault.
        case smb::kNameUnknown:
            return NetError::NoSuchName;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case EPIPE:
            return NetError::Unreachable;
        default:
            return NetError::Other;
    }
}

bool SmbNetwork::requestFor(const Record& container, smb::Request* out) {
    *out = {};
    const QString& name = container.remoteName;
    // Empty names, names with an embedded NUL and non-container records never become a request.
    if (name.isEmpty() || name.contains(QChar(0)) || !container.isContainer()) return false;
    switch (container.displayType) {
        case Record::kDisplayNetwork:
            if (name != kProviderName) return false;
            out->op = smb::Op::Browse;
            out->url = "smb://";
            return true;
        case Record::kDisplayDomain:
            // A backslash belongs to server and share names, so a name that contains one is not a
            // workgroup.
            if (name.contains(QLatin1Char('\\'))) return false;
            out->op = smb::Op::Browse;
            // toPercentEncoding also encodes '/', so the name stays one URL segment.
            out->url = "smb://" + QUrl::toPercentEncoding(name).toStdString() + '/';
            return true;
        case Record::kDisplayServer: {
            // After the two leading backslashes there must be a non-empty name with no further
            // backslash, so "\\FS1\data" is refused.
            if (!name.startsWith(QLatin1String("\\\\"))) return false;
            const QString server = name.mid(2);
            if (server.isEmpty() || server.contains(QLatin1Char('\\'))) return false;
            out->op = smb::Op::List;
            out->url = "smb://" + QUrl::toPercentEncoding(server).toStdString() + '/';
            return true;
        }
        default:
            return false;
    }
}

// Keeps only the entry type expected one level down, in the reply's order, and skips empty names.
// For example, under "\\FS1" a file share "data" becomes "\\FS1\data", while "C$" and printer
// shares are dropped.
QList<Record> SmbNetwork::recordsFrom(const Record& container,
                                      const std::vector<smb::ListReply::Entry>& entries) {
    QList<Record> records;
    for (const smb::ListReply::Entry& e : entries) {
        const QString name = QString::fromStdString(e.name);
        if (name.isEmpty()) continue;
        switch (container.displayType) {
            case Record::kDisplayNetwork:
                if (e.type == smb::kWorkgroup)
                    records << containerRecord(Record::kDisplayDomain, name,
                                               QString::fromStdString(e.comment));
                break;
            case Record::kDisplayDomain:
                if (e.type == smb::kServer)
                    records << containerRecord(Record::kDisplayServer,
                                               QStringLiteral("\\\\") + name,
                                               QString::fromStdString(e.comment));
                break;
            case Record::kDisplayServer:
                if (e.type == smb::kFileShare && !name.endsWith(QLatin1Char('$'))) {
                    Record r;
                    r.scope = Record::kScopeGlobalNet;
                    r.type = Record::kTypeDisk;
                    r.displayType = Record::kDisplayShare;
                    r.usage = Record::kUsageConnectable;
                    r.remoteName = container.remoteName + QLatin1Char('\\') + name;
                    r.comment = QString::fromStdString(e.comment);
                    r.provider = kProviderName;
                    records << r;
                }
                break;
            default:
                break;
        }
    }
    return records;
}

// The credentials file is read again on each call, so a changed account applies to the next
// request. The result is false with TimedOut when the deadline passed, false with Other when the
// helper failed or its fields are no ListReply, and otherwise true with *error from the reply's
// errno.
bool SmbNetwork::call(smb::Request request, smb::ListReply* reply, NetError* error) {
    if (!options_.credentialsFile.isEmpty()) {
        SmbCredentials c;
        QString detail;
        QByteArray state;
        // A refused or unreadable file is reported by the measurements; browsing goes on as
        // guest.
        if (SmbCredentials::load(options_.credentialsFile, &c, &detail, &state,
                                 options_.credentialsGroup) == SmbCredentials::Load::Loaded) {
            request.user = c.user.toStdString();
            request.password = c.password.toStdString();
            request.workgroup = c.domain.toStdString();
            // The password has been copied into the request, so its characters in the QString are
            // overwritten.
            c.password.fill(QChar(0));
        }
    }
    // The helper's own limit is timeoutMs, but the pool's deadline adds kGraceMs, e.g. 10000 +
    // 1000 = 11000 ms, so the helper has time to report its own time-out before it is killed.
    request.timeoutMs = options_.timeoutMs;
    request.port = options_.port;
    std::string message = smb::encodeMessage(request.toFields());
    // From here the password lives only in `message`, which is wiped once the pool has returned.
    wipe(request.password);
    const auto deadline =
        SmbHelperPool::Clock::now() + std::chrono::milliseconds(options_.timeoutMs + kGraceMs);
    // The local copy keeps the pool alive for the whole call.
    const std::shared_ptr<SmbHelperPool> pool = pool_;
    std::vector<std::string> fields;
    QString failure;
    // The browse lists are served over SMB1 only, and the SMB client keeps the protocol limit
    // for its whole process: a helper that has browsed serves nothing else, so that listings by
    // name, address or DNS-SD keep SMB2/3.
    const bool browse = request.op == smb::Op::Browse;
    // No server or connection is named, so no helper is chosen by share; `browse` is passed as
    // lastRequest.
    const SmbHelperPool::Outcome outcome =
        pool->call(message, deadline, &fields, &failure, std::string(), std::string(), browse);
    wipe(message);
    if (outcome == SmbHelperPool::Outcome::TimedOut) {
        *error = NetError::TimedOut;
        return false;
    }
    if (outcome != SmbHelperPool::Outcome::Reply || !smb::ListReply::fromFields(fields, reply)) {
        *error = NetError::Other;
        return false;
    }
    *error = errorFromErrno(reply->error);
    return true;
}

// *out is set only when the listing succeeded. A record that is not a container of this provider
// gives NotContainer, and a failed call or an errno in the reply gives that error with *out empty.
NetError SmbNetwork::open(const Record& container, std::unique_ptr<NetworkEnumeration>* out) {
    out->reset();
    if (isRoot(container)) {
        *out = std::make_unique<ListedEnumeration>(
            QList<Record>{containerRecord(Record::kDisplayNetwork, kProviderName, QString())});
        return NetError::None;
    }
    smb::Request request;
    if (!requestFor(container, &request)) return NetError::NotContainer;
    smb::ListReply reply;
    NetError error = NetError::None;
    if (!call(std::move(request), &reply, &error) || error != NetError::None) return error;
    *out = std::make_unique<ListedEnumeration>(recordsFrom(container, reply.entries));
    return NetError::None;
}

// A path that does not start with "\\" is local: an empty one is false, any other is checked as a
// directory. For a UNC path, a failed URL conversion, a failed call or any errno in the reply all
// give false.
bool SmbNetwork::folderExists(const QString& path) {
    if (!path.startsWith(QLatin1String("\\\\"))) return !path.isEmpty() && QFileInfo(path).isDir();
    QByteArray url;
    if (!SmbVolumes::urlForPath(path, &url)) return false;
    smb::Request request;
    request.op = smb::Op::Folder;
    request.url = url.toStdString();
    smb::ListReply reply;
    NetError error = NetError::None;
    return call(std::move(request), &reply, &error) && error == NetError::None;
}

}  // namespace torvalen::platform
