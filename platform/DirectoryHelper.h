#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <mutex>

#include "platform/Volumes.h"

namespace torvalen::platform {

// The agent's side of the measuring helper torvalen-statfs (see DirectoryStatProtocol.h and
// separatePrivileges): a long-lived child that holds CAP_DAC_READ_SEARCH, reached over a
// socket pair. LocalVolumes asks it only when its own statvfs is refused (EACCES). One request
// at a time; a request that gets no answer in time leaves the helper busy, and later requests
// fail at once until its late answer has come and been thrown away.
class DirectoryHelper {
public:
    enum class Answer { Measured, NotMeasured, TimedOut };

    // The helper of this process, or null when none was started (the process never held the
    // capability, or the helper could not be started).
    static DirectoryHelper* instance();
    // Takes over the socket `fd` to the helper `pid` (see separatePrivileges).
    static void adopt(int fd, pid_t pid);

    // The free space and inodes of the directory `path`; NotMeasured for anything else, and
    // when the helper is gone.
    Answer measure(const QByteArray& path, int timeoutMs, VolumeSpace* out);
    pid_t pid() const { return pid_; }

private:
    DirectoryHelper(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    // Reads the late answers of requests given up on; false while one is still due.
    bool drainLate();

    std::mutex mutex_;
    int fd_;
    pid_t pid_;
    int late_ = 0;
};

}  // namespace torvalen::platform
