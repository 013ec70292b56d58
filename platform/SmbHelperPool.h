#pragma once

#include <sys/types.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvalen::platform {

// A pool of SMB helper processes (torvalen-smb), each serving one request at a time over a
// socket pair. A request that is not answered by its deadline costs the helper its life: it is
// killed and reaped, so nothing that hangs inside the SMB client outlives the caller's time-out,
// and requests to other servers never wait behind it. Idle helpers are watched by a thread of
// the pool: one that exits by itself, or has been idle for `retireIdleMs`, is reaped at once,
// so no helper lingers as a zombie. Thread-safe.
class SmbHelperPool {
public:
    struct Options {
        QString helperPath;
        int maxHelpers = 16;  // requests beyond this wait for a free helper (until their deadline)
        int maxIdle = 4;      // idle helpers kept for the next request
        int retireIdleMs = 60000;  // an idle helper older than this is replaced, not reused
    };

    enum class Outcome {
        Reply,     // `reply` holds the helper's answer
        TimedOut,  // no answer by the deadline; the helper was killed
        Failed,    // the helper could not be started or broke the protocol; see `failure`
    };

    using Clock = std::chrono::steady_clock;

    explicit SmbHelperPool(Options options);
    ~SmbHelperPool();  // kills the idle helpers; busy ones belong to their callers until they
                       // return
    SmbHelperPool(const SmbHelperPool&) = delete;
    SmbHelperPool& operator=(const SmbHelperPool&) = delete;

    Outcome call(const std::string& message, Clock::time_point deadline,
                 std::vector<std::string>* reply, QString* failure);

    // Process ids of the helpers alive now (idle and busy).
    std::vector<pid_t> helperPids() const;

    // Kills every helper, idle and busy, and refuses later calls (they time out at once).
    // Returns once every helper has been reaped, or after `waitMs` when a caller has not let
    // go of its helper by then.
    void shutdown(int waitMs);

private:
    struct Helper {
        pid_t pid = -1;
        int fd = -1;
        Clock::time_point idleSince;
        bool reused = false;
    };

    bool acquire(Clock::time_point deadline, Helper* out, QString* failure, bool* timedOut);
    void release(Helper helper, bool reusable);
    bool spawn(Helper* out, QString* failure);
    static void destroy(Helper& helper);
    enum class Exchange { Reply, TimedOut, Broken };
    static Exchange exchange(const Helper& helper, const std::string& message,
                             Clock::time_point deadline, std::vector<std::string>* reply);
    void startWatcher();  // with the mutex held
    void wakeWatcher();
    void watch();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Helper> idle_;
    std::vector<pid_t> busy_;
    int active_ = 0;  // helpers in use or being started
    bool shutDown_ = false;
    std::thread watcher_;
    int wakeFd_ = -1;  // an eventfd that wakes the watcher
    bool stopWatcher_ = false;
};

}  // namespace torvalen::platform
