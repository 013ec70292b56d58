/*
 * Measures how much space a volume has and how much is free, and turns each outcome into a short
 * text. Paths of the form "\\server\..." are share paths: VolumeRouter sends them to the share
 * backend when there is one and every other path to the local measurer. The router also passes
 * timeout hints and shutdown on to both backends. LocalVolumes asks statvfs and converts its block
 * counts to bytes. When the process lacks permission, it hands the path to the process's
 * DirectoryHelper, if it has one.
 */
#include "platform/LocalVolumes.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/DirectoryHelper.h"
#include "platform/RawText.h"

namespace torvalen::platform {

QString volumeErrorText(VolumeError error) {
    switch (error) {
        case VolumeError::None:
            return QStringLiteral("measured");
        case VolumeError::NotFound:
            return QStringLiteral("not found");
        case VolumeError::AccessDenied:
            return QStringLiteral("access denied");
        case VolumeError::TimedOut:
            return QStringLiteral("time-out");
        case VolumeError::Unreachable:
            return QStringLiteral("server unreachable");
        case VolumeError::Other:
            break;
    }
    // VolumeError::Other, and any value outside the enum, falls through to this generic text.
    return QStringLiteral("could not be measured");
}

bool isSharePath(const QString& path) {
    return path.startsWith(QLatin1String("\\\\"));
}

QString shareServer(const QString& path) {
    if (!isSharePath(path)) return QString();
    // The scan starts after the two leading backslashes and stops at the first slash of either
    // kind. For "\\Srv\a" it stops at index 5, giving "Srv", then "srv" after lowering; a bare
    // "\\" gives an empty name.
    qsizetype end = 2;
    while (end < path.size() && path[end] != QLatin1Char('\\') && path[end] != QLatin1Char('/'))
        ++end;
    return path.mid(2, end - 2).toLower();
}

VolumeError LocalVolumes::query(const QString& path, VolumeSpace* out) {
    *out = {};
    // A NUL would end the name early and measure a different path.
    if (path.contains(QChar(0))) return VolumeError::NotFound;
    const QByteArray native = bytesFromText(path);
    struct statvfs st {};
    int rc;
    // The call is retried while a signal interrupts it, so EINTR never reaches the error mapping
    // below.
    do {
        rc = ::statvfs(native.constData(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case ENAMETOOLONG:
            case ELOOP:
                return VolumeError::NotFound;
            case EACCES:
            case EPERM:
                // Only permission errors go to the helper. Its NotMeasured answer, and having no
                // helper at all, both end as AccessDenied.
                if (DirectoryHelper* helper = DirectoryHelper::instance()) {
                    switch (helper->measure(native, timeoutMs_.load(), out)) {
                        case DirectoryHelper::Answer::Measured:
                            return VolumeError::None;
                        case DirectoryHelper::Answer::TimedOut:
                            return VolumeError::TimedOut;
                        case DirectoryHelper::Answer::NotMeasured:
                            break;
                    }
                }
                return VolumeError::AccessDenied;
            default:
                return VolumeError::Other;
        }
    }
    // The counts are in units of f_frsize, with f_bsize used when f_frsize is 0. For example,
    // f_bavail 1000 with f_frsize 4096 gives 4096000 bytes free to the caller.
    const quint64 unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    out->freeToCaller = static_cast<quint64>(st.f_bavail) * unit;
    out->totalBytes = static_cast<quint64>(st.f_blocks) * unit;
    out->totalFree = static_cast<quint64>(st.f_bfree) * unit;
    out->inodes = static_cast<quint64>(st.f_files);
    // A file system that reports no inodes at all also reports 0 free inodes, whatever f_ffree
    // holds.
    out->inodesFree = st.f_files ? static_cast<quint64>(st.f_ffree) : 0;
    return VolumeError::None;
}

VolumeError VolumeRouter::query(const QString& path, VolumeSpace* out) {
    if (isSharePath(path)) {
        if (shares_) return shares_->query(path, out);
        *out = {};
        return VolumeError::NotFound;
    }
    return local_.query(path, out);
}

void VolumeRouter::shutdown() {
    local_.shutdown();
    if (shares_) shares_->shutdown();
}

void VolumeRouter::setTimeoutHint(int ms) {
    local_.setTimeoutHint(ms);
    if (shares_) shares_->setTimeoutHint(ms);
}

}  // namespace torvalen::platform
