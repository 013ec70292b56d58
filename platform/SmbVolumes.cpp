#include "platform/SmbVolumes.h"

#include <string.h>

#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <cerrno>

#include "platform/ServerCheck.h"

#include "platform/SmbCredentials.h"
#include "platform/SmbHelperPool.h"
#include "platform/SmbProtocol.h"

namespace torvalen::platform {

namespace {

// libsmbclient's SMBC_VFS_FEATURE_NO_UNIXCIFS bit in f_flag: the sizes come from the Windows
// file-system information (sectors and allocation units), not from the Unix extensions.
constexpr unsigned long long kNoUnixExtensions = 1ull << 30;

// Multiplies with an overflow check and returns all ones instead of a wrapped value, so a huge
// volume reads as the largest size rather than a small one; for example 2^40 blocks of 2^30 bytes
// overflow 64 bits and give 0xFFFFFFFFFFFFFFFF.
quint64 times(unsigned long long count, unsigned long long unit) {
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(count, unit, &bytes)) return ~quint64(0);
    return bytes;
}

void wipe(std::string& secret) {
    // explicit_bzero overwrites the bytes in a way the compiler may not drop as a dead store;
    // clear() afterwards only resets the length.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

SmbVolumes::SmbVolumes(Options options) : options_(std::move(options)) {
    SmbHelperPool::Options pool;
    pool.helperPath = options_.helperPath;
    pool.maxHelpers = options_.maxHelpers;
    // Helpers keep their sessions from cycle to cycle.
    pool.maxIdle = options_.maxHelpers;
    // An idle helper, together with its sessions, ends after kKeepSessionsMs (ten minutes) without
    // a measurement.
    pool.retireIdleMs = kKeepSessionsMs;
    pool_ = std::make_shared<SmbHelperPool>(pool);
}

SmbVolumes::~SmbVolumes() = default;

QHash<QString, bool> SmbVolumes::checkServers(const QStringList& servers, int timeoutMs,
                                              const std::atomic<bool>* cancel) {
    const SilentServers found = silentSmbServers(servers, options_.port, timeoutMs, cancel);
    QHash<QString, bool> out;
    // Only servers that silentSmbServers actually looked at appear in the result, each as true
    // unless it was found silent; any other server is absent from the hash.
    for (const QString& server : found.looked)
        out.insert(server, !found.silent.contains(server));
    return out;
}

void SmbVolumes::setTimeoutHint(int ms) {
    // A zero or negative hint is ignored and the previous time-out stays.
    if (ms > 0) timeoutMs_.store(ms);
}

void SmbVolumes::shutdown() {
    pool_->shutdown(2000);
}

std::vector<qint64> SmbVolumes::helperPids() const {
    std::vector<qint64> pids;
    for (pid_t p : pool_->helperPids())
        pids.push_back(p);
    return pids;
}

bool SmbVolumes::urlForPath(const QString& path, QByteArray* url) {
    url->clear();
    // A path that does not start with two backslashes, or that holds a NUL character anywhere, is
    // rejected.
    if (!path.startsWith(QLatin1String("\\\\")) || path.contains(QChar(0))) return false;
    const QStringList parts = path.mid(2).split(QRegularExpression(QStringLiteral("[\\\\/]")));
    if (parts.size() < 2) return false;
    const QString& server = parts[0];
    const QString& share = parts[1];
    for (const QString& name : {server, share}) {
        // The server and the share must be real names: an empty part (for example from
        // "\\\\share") or a dot name is refused here, not resolved like a folder.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return false;
    }
    QStringList folders;
    for (qsizetype i = 2; i < parts.size(); ++i) {
        if (parts[i].isEmpty() || parts[i] == QLatin1String(".")) continue;
        if (parts[i] == QLatin1String("..")) {
            // A ".." at the top of the share is dropped, so the URL cannot climb above the share.
            if (!folders.isEmpty()) folders.removeLast();
            continue;
        }
        folders << parts[i];
    }
    QByteArray u =
        "smb://" + QUrl::toPercentEncoding(server) + '/' + QUrl::toPercentEncoding(share);
    for (const QString& f : folders)
        u += '/' + QUrl::toPercentEncoding(f);
    *url = u;
    return true;
}

VolumeError SmbVolumes::spaceFromStatvfs(const SmbStatvfs& st, VolumeSpace* out) {
    *out = {};
    // Example without the Unix extensions: bsize 512 and frsize 8 give a unit of 4096 bytes. With
    // the extensions, frsize is used when nonzero, else bsize. A zero frsize counts as 1 in the
    // first case.
    unsigned long long unit;
    if (st.flags & kNoUnixExtensions)
        unit = times(st.bsize, st.frsize ? st.frsize : 1);
    else
        unit = st.frsize ? st.frsize : st.bsize;
    // A zero unit or zero blocks would report an empty volume, so Other is returned instead.
    if (unit == 0 || st.blocks == 0) return VolumeError::Other;
    out->freeToCaller = times(st.bavail, unit);
    out->totalBytes = times(st.blocks, unit);
    out->totalFree = times(st.bfree, unit);
    return VolumeError::None;
}

VolumeError SmbVolumes::errorFromErrno(int err) {
    // EINVAL and ENOSYS are counted as NotFound together with the path errors; any errno not
    // listed gives Other.
    switch (err) {
        case 0:
            return VolumeError::None;
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO:
        case EINVAL:
        case ENAMETOOLONG:
        case ENOSYS:
            return VolumeError::NotFound;
        case EACCES:
        case EPERM:
            return VolumeError::AccessDenied;
        case ETIMEDOUT:
            return VolumeError::TimedOut;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case EPIPE:
            return VolumeError::Unreachable;
        default:
            return VolumeError::Other;
    }
}

void SmbVolumes::warnCredentials(const QByteArray& state, const QString& text) {
    {
        QMutexLocker l(&warnMutex_);
        // Only a state that differs from the last warned one warns again; account() clears the
        // remembered state when a load succeeds, so a later refusal is reported anew.
        if (state == lastCredentialsWarning_) return;
        lastCredentialsWarning_ = state;
    }
    // The callback runs after the lock is released, so it may take its time or call back into this
    // object.
    if (options_.warn) options_.warn(text);
}

void SmbVolumes::warnHelper(const QString& failure) {
    {
        QMutexLocker l(&warnMutex_);
        // The set is capped at 16 texts; after that, new failure texts are dropped without a
        // warning.
        if (helperWarnings_.contains(failure) || helperWarnings_.size() >= 16) return;
        helperWarnings_.insert(failure);
    }
    if (options_.warn) options_.warn(QStringLiteral("Shares cannot be measured: %1.").arg(failure));
}

SmbVolumes::Account SmbVolumes::account() {
    // An empty file name means guest: every field of the returned Account is empty.
    if (options_.credentialsFile.isEmpty()) return {};
    SmbCredentials c;
    QString detail;
    QByteArray state;
    switch (SmbCredentials::load(options_.credentialsFile, &c, &detail, &state,
                                 options_.credentialsGroup)) {
        // A missing file also means guest, but without a warning.
        case SmbCredentials::Load::Missing:
            break;
        case SmbCredentials::Load::Loaded: {
            QMutexLocker l(&warnMutex_);
            lastCredentialsWarning_.clear();
            return {c.user, c.password, c.domain};
        }
        case SmbCredentials::Load::Refused:
            warnCredentials(
                state,
                options_.credentialsGroup.isEmpty()
                    ? QStringLiteral("The SMB credentials file %1 can be read by other users (%2) "
                                     "and is not used: shares are measured as guest until only "
                                     "its owner may read it (chmod 600).")
                          .arg(options_.credentialsFile, detail)
                    : QStringLiteral("The SMB credentials file %1 can be read by other users (%2) "
                                     "and is not used: shares are measured as guest until only "
                                     "its owner and the group %3 may read it (chgrp %3, "
                                     "chmod 640).")
                          .arg(options_.credentialsFile, detail,
                               QString::fromLatin1(options_.credentialsGroup)));
            break;
        case SmbCredentials::Load::Untrusted:
            warnCredentials(state, detail + QStringLiteral(" Shares are measured as guest until "
                                                           "then."));
            break;
        case SmbCredentials::Load::Unreadable:
            warnCredentials(state,
                            QStringLiteral("The SMB credentials file %1 cannot be read (%2): "
                                           "shares are measured as guest.")
                                .arg(options_.credentialsFile, detail));
            break;
    }
    return {};
}

VolumeError SmbVolumes::query(const QString& path, VolumeSpace* out) {
    *out = {};
    QByteArray url;
    // A path that yields no URL is reported as NotFound before any helper is used.
    if (!urlForPath(path, &url)) return VolumeError::NotFound;
    Account a = account();
    smb::StatvfsRequest request;
    request.url = url.toStdString();
    request.user = a.user.toStdString();
    request.password = a.password.toStdString();
    request.workgroup = a.domain.toStdString();
    request.timeoutMs = timeoutMs_.load();
    request.port = options_.port;
    // The QString's characters are overwritten once the password has been copied into the request.
    a.password.fill(QChar(0));
    std::string message = smb::encodeMessage(request.toFields());
    // The password is wiped from the request as soon as it is encoded; the encoded message itself
    // is wiped after the call.
    wipe(request.password);

    // The helper's deadline is the time-out plus the grace period: for example 10000 + 1000 ms
    // from now.
    const auto deadline =
        SmbHelperPool::Clock::now() + std::chrono::milliseconds(request.timeoutMs + kGraceMs);
    // The pool outlives this object while a measurement is still running in it.
    const std::shared_ptr<SmbHelperPool> pool = pool_;
    std::vector<std::string> fields;
    QString failure;
    // The server as the helpers know it (its name or address and the port), and the share,
    // for which they keep a connection.
    const QList<QByteArray> parts = url.mid(6).split('/');
    // For example "srv:445" for the server and "srv:445/docs" for the connection key.
    const std::string server = parts[0].toStdString() + ':' + std::to_string(options_.port);
    const std::string connection = server + '/' + parts.value(1).toStdString();
    const SmbHelperPool::Outcome outcome =
        pool->call(message, deadline, &fields, &failure, server, connection);
    wipe(message);
    switch (outcome) {
        case SmbHelperPool::Outcome::TimedOut:
            return VolumeError::TimedOut;
        case SmbHelperPool::Outcome::Failed:
            warnHelper(failure);
            return VolumeError::Other;
        case SmbHelperPool::Outcome::Reply:
            break;
    }
    smb::StatvfsReply reply;
    // A reply whose fields cannot be decoded is reported as Other.
    if (!smb::StatvfsReply::fromFields(fields, &reply)) return VolumeError::Other;
    // The helper's errno is checked before the statvfs fields, which are only read on success.
    if (reply.error != 0) return errorFromErrno(reply.error);
    return spaceFromStatvfs(reply.st, out);
}

}  // namespace torvalen::platform
