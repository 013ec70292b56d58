#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <atomic>

namespace torvalen::platform {

// Why a volume could not be measured.
enum class VolumeError {
    None,
    NotFound,      // no such path, share or server name
    AccessDenied,  // the account may not read it
    TimedOut,      // no answer within the measurement time-out (or an earlier call still hangs)
    Unreachable,   // the server does not answer on its port
    Other,
};

QString volumeErrorText(VolumeError error);

struct VolumeSpace {
    quint64 freeToCaller = 0;  // bytes the calling account may still use
    quint64 totalBytes = 0;    // capacity of the volume
    quint64 totalFree = 0;     // free bytes of the volume, whoever may use them
    // Inodes of the volume and those free to the calling account; 0 where the file system has
    // none to report (and for shares).
    quint64 inodes = 0;
    quint64 inodesFree = 0;
};

// Measures the volume that holds a path: a local path, or a share "\\server\share[\dir]".
// Thread-safe: the poll cycle measures several resources side by side.
class Volumes {
public:
    virtual ~Volumes() = default;
    virtual VolumeError query(const QString& path, VolumeSpace* out) = 0;
    // The caller gives up on a query after this many milliseconds; layers with time-outs of
    // their own (network file systems) set them to match. The default ignores it.
    virtual void setTimeoutHint(int ms) { (void)ms; }
    // The process is ending: helper processes of the layer are ended and reaped (queries still
    // running fail), and later queries fail at once. Returns once they are gone. The default
    // has nothing to end.
    virtual void shutdown() {}
    // Looks at the servers of share paths (as shareServer names them) all at once, each for at
    // most `timeoutMs`, and says of those it could look at whether they answer (true) or not
    // (false). Thread-safe; returns early once `cancel` is set. The default looks at none.
    virtual QHash<QString, bool> checkServers(const QStringList& servers, int timeoutMs,
                                              const std::atomic<bool>* cancel) {
        (void)servers;
        (void)timeoutMs;
        (void)cancel;
        return {};
    }
};

}  // namespace torvalen::platform
