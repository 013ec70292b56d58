#pragma once

#include <sys/types.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace torvalen::platform {

// A pool of SMB helper processes (torvalen-smb), each serving one request at a time over a
// socket pair. A request that is not answered by its deadline costs the helper its life: it is
// killed and reaped, so nothing that hangs inside the SMB client outlives the caller's time-out,
// and requests to other servers never wait behind it. Idle helpers are watched by a thread of
// the pool: one that exits by itself, or has been idle for `retireIdleMs`, is reaped at once,
// so no helper lingers as a zombie. Thread-safe.
//
// A request may name its server and, within it, what it connects to (a share). Helpers keep
// their connections, so such a request goes to an idle helper that has served the same share
// before. Requests to one server run one at a time as long as its queue drains quickly; more
// helpers join in when it does not (up to a quarter of them), but never while one of its requests
// has gone without an answer for much longer than its server usually takes: a server that does not
// answer holds a single helper, and requests to other servers go on meanwhile.
class SmbHelperPool {
public:
    struct Options {
        QString helperPath;
        int maxHelpers = 16;  // requests beyond this wait for a free helper (until their deadline)
        int maxIdle = 4;      // idle helpers kept for the next request
        int retireIdleMs = 60000;  // an idle helper older than this is replaced, not reused
    };

    // How long a request may wait for its server's busy helpers before another helper joins in.
    static constexpr int kQueueBudgetMs = 1000;
    // A request unanswered for this long (and four times its server's usual time) makes its
    // server stalled: no further helper joins in until it answers.
    static constexpr int kStallMs = 250;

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

    // Sends `message` to a helper and waits for its answer until `deadline`. `server` (empty:
    // none) names the server the request goes to and `connection` what on it, for the choice
    // of the helper. With `lastRequest` the helper serves nothing after this request: it is
    // ended once it has answered (a request that changes the helper's process-wide state).
    Outcome call(const std::string& message, Clock::time_point deadline,
                 std::vector<std::string>* reply, QString* failure,
                 const std::string& server = std::string(),
                 const std::string& connection = std::string(), bool lastRequest = false);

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
        std::unordered_set<std::string> servers;  // it has served
    };
    struct Busy {
        pid_t pid = -1;
        std::string server;
        Clock::time_point since;
    };
    // A request waiting for a helper, woken when one may be for it.
    struct Waiter {
        const std::string* server = nullptr;
        const std::string* connection = nullptr;
        std::condition_variable wake;
        bool woken = false;
    };
    struct Server {
        double usualMs = 50;  // moving average of its answers' times
        int waiting = 0;      // requests waiting for a helper
    };
    // Beyond this many the record of which helper has which connection starts again.
    static constexpr std::size_t kMaxConnections = 65536;

    bool acquire(Clock::time_point deadline, const std::string& server,
                 const std::string& connection, Helper* out, QString* failure, bool* timedOut);
    // With the mutex held: whether the request of a busy helper has gone unanswered for much
    // longer than its server usually takes; whether a request to `server` may start now; and
    // what a request does now: wait, take the idle helper `*index`, or start a helper.
    bool stalled(const Busy& busy) const;
    bool mayStart(const std::string& server);
    enum class Start { Wait, Take, Spawn };
    Start startFor(const std::string& server, const std::string& connection, std::size_t* index);
    // With the mutex held: wakes the waiting requests that may take a helper now.
    void wakeWaiters(const Waiter* except = nullptr);
    void release(Helper helper, bool reusable, const std::string& server,
                 const std::string& connection, double answeredMs);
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
    std::condition_variable freed_;  // a helper stopped counting (for `shutdown`)
    std::list<Waiter*> waiters_;     // in order of arrival
    std::vector<Helper> idle_;
    std::vector<Busy> busy_;
    std::map<std::string, Server> servers_;
    std::unordered_map<std::string, pid_t> holders_;  // connection -> the helper that has it
    int active_ = 0;                                  // helpers in use or being started
    bool shutDown_ = false;
    std::thread watcher_;
    int wakeFd_ = -1;  // an eventfd that wakes the watcher
    bool stopWatcher_ = false;
};

}  // namespace torvalen::platform
