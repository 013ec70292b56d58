#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/PlatformError.h"

namespace torvalen::platform {

// An advisory lock, released when the object goes.
class HeldLock {
public:
    virtual ~HeldLock() = default;
};

// Takes the exclusive advisory lock (flock) of the folder itself. The folder is locked rather
// than a file in it: a folder that others may write (the group's settings folder) then holds
// no lock file that one of them could remove, replace or turn into a link, and the lock also
// works where the folder takes no new files. Tries at once, then every 20 ms until `timeoutMs`
// have passed, calling `waiting` once before the first wait. Null with `error` set when the
// folder cannot be opened (its own reason) or the lock is still held after `timeoutMs` (code
// kLockTimedOut). The lock goes with the process: a holder that is killed releases it.
inline constexpr int kLockTimedOut = -1;
std::unique_ptr<HeldLock> lockFolder(const QString& folder, int timeoutMs,
                                     const std::function<void()>& waiting, PlatformError* error);

}  // namespace torvalen::platform
