#pragma once

#include <atomic>

#include "platform/Volumes.h"

namespace torvalen::platform {

// Local paths through statvfs: free to the caller = f_bavail * f_frsize,
// total = f_blocks * f_frsize, total free = f_bfree * f_frsize. The path is taken byte for byte
// (see RawText.h); a path holding a NUL is never measured (NotFound). A path this process may
// not reach (EACCES) is measured by the measuring helper when the process has one
// (DirectoryHelper): only when it is a directory; anything else stays AccessDenied, whether it
// is a file, missing or out of the helper's reach too.
class LocalVolumes : public Volumes {
public:
    VolumeError query(const QString& path, VolumeSpace* out) override;
    void setTimeoutHint(int ms) override { timeoutMs_.store(ms > 0 ? ms : kDefaultTimeoutMs); }

private:
    static constexpr int kDefaultTimeoutMs = 10000;
    std::atomic<int> timeoutMs_{kDefaultTimeoutMs};
};

// True for "\\server\share..." paths, which are measured over SMB.
bool isSharePath(const QString& path);
// The server a share path names, in lower case ("" for other paths): "\\Srv\a" gives "srv".
QString shareServer(const QString& path);

// Sends share paths to `shares` (when set) and every other path to `local`.
class VolumeRouter : public Volumes {
public:
    VolumeRouter(Volumes& local, Volumes* shares) : local_(local), shares_(shares) {}
    VolumeError query(const QString& path, VolumeSpace* out) override;
    void setTimeoutHint(int ms) override;
    void shutdown() override;
    QHash<QString, bool> checkServers(const QStringList& servers, int timeoutMs,
                                      const std::atomic<bool>* cancel) override {
        return shares_ ? shares_->checkServers(servers, timeoutMs, cancel) : QHash<QString, bool>();
    }

private:
    Volumes& local_;
    Volumes* shares_;
};

}  // namespace torvalen::platform
