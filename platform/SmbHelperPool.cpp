/*
 * Runs SMB requests in separate helper processes, each reached over a socket pair, and keeps
 * finished helpers idle for reuse. A caller goes through call, which gets a helper from acquire
 * (an idle one, or the right to spawn one). It trades one message with it through exchange and
 * hands it back through release, which either keeps it idle or kills and reaps it. All bookkeeping
 * is guarded by mutex_: idle_, busy_, waiters_, servers_, holders_, active_ and the shutdown
 * flags. Killing, reaping and spawning happen outside the lock. A watcher thread, started with the
 * first idle helper, retires helpers that stay idle too long or whose channel becomes readable.
 */
#include "platform/SmbHelperPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/SmbProtocol.h"

// The process environment, passed unchanged to each helper.
extern char** environ;

namespace torvalen::platform {

SmbHelperPool::SmbHelperPool(Options options) : options_(std::move(options)) {}

SmbHelperPool::~SmbHelperPool() {
    // Idle helpers are taken out under the lock and killed after it, since destroy waits for each
    // process to exit.
    std::vector<Helper> idle;
    {
        std::lock_guard l(mutex_);
        stopWatcher_ = true;
        idle.swap(idle_);
    }
    // Wakes the watcher from its poll so that it sees stopWatcher_ and returns before the join.
    wakeWatcher();
    if (watcher_.joinable()) watcher_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    for (Helper& h : idle)
        destroy(h);
}

void SmbHelperPool::shutdown(int waitMs) {
    std::vector<Helper> idle;
    {
        std::lock_guard l(mutex_);
        shutDown_ = true;
        idle.swap(idle_);
        // A busy helper is reaped by its caller only after it has left `busy_`, so these
        // process ids are still ours. Its caller sees the channel break and lets go.
        for (const Busy& b : busy_)
            if (b.pid > 0) ::kill(b.pid, SIGKILL);
        // Waiters in acquire see shutDown_ and give up as timed out.
        for (Waiter* w : waiters_)
            w->wake.notify_one();
    }
    freed_.notify_all();
    wakeWatcher();
    for (Helper& h : idle)
        destroy(h);
    // Waits up to waitMs for busy and starting helpers to go; release decrements active_ only
    // after reaping, then notifies freed_.
    std::unique_lock l(mutex_);
    freed_.wait_until(l, Clock::now() + std::chrono::milliseconds(waitMs),
                      [this] { return active_ == 0; });
}

void SmbHelperPool::startWatcher() {
    // Started lazily and at most once, never after the destructor has set stopWatcher_; called
    // with mutex_ held.
    if (watcher_.joinable() || stopWatcher_) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;  // without it idle helpers are checked at the next call only
    watcher_ = std::thread([this] { watch(); });
}

void SmbHelperPool::wakeWatcher() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // The result is ignored; any nonzero counter makes the eventfd readable.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SmbHelperPool::watch() {
    // An idle helper sends nothing: its channel becoming readable means it has exited (or
    // broken the protocol). Either way it is taken out of the pool and reaped.
    const auto retire = std::chrono::milliseconds(options_.retireIdleMs);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        // Poll until the nearest retirement, at most 60 s. With retireIdleMs 10000, a helper idle
        // for 7500 ms gives 2500, and one already overdue gives 0.
        int timeoutMs = 60000;
        {
            std::lock_guard l(mutex_);
            if (stopWatcher_) return;
            fds.push_back({wakeFd_, POLLIN, 0});
            // -1 marks the eventfd slot so that pids[i] stays aligned with fds[i].
            pids.push_back(-1);
            const auto now = Clock::now();
            for (const Helper& h : idle_) {
                fds.push_back({h.fd, POLLIN, 0});
                pids.push_back(h.pid);
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(h.idleSince + retire - now);
                timeoutMs = std::clamp<int>(static_cast<int>(left.count()), 0, timeoutMs);
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        // A poll error other than EINTR ends the watcher; idle helpers are then retired only by
        // acquire.
        if (ready < 0 && errno != EINTR) return;
        // Drains the eventfd counter so that the next poll blocks again.
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        std::vector<Helper> gone;
        {
            std::lock_guard l(mutex_);
            const auto now = Clock::now();
            // Matched by pid, not by index, because idle_ may have changed while unlocked; a
            // helper added meanwhile has no entry in fds and is judged by age only.
            auto ended = [&](const Helper& h) {
                if (now - h.idleSince > retire) return true;
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (pids[i] == h.pid && fds[i].revents != 0) return true;
                }
                return false;
            };
            // stable_partition keeps the remaining helpers in their release order.
            auto first = std::stable_partition(idle_.begin(), idle_.end(),
                                               [&](const Helper& h) { return !ended(h); });
            gone.assign(first, idle_.end());
            idle_.erase(first, idle_.end());
        }
        for (Helper& h : gone)
            destroy(h);
    }
}

std::vector<pid_t> SmbHelperPool::helperPids() const {
    std::lock_guard l(mutex_);
    // A helper being spawned is in neither list until spawn has returned.
    std::vector<pid_t> pids;
    for (const Busy& b : busy_)
        pids.push_back(b.pid);
    for (const Helper& h : idle_)
        pids.push_back(h.pid);
    return pids;
}

SmbHelperPool::Outcome SmbHelperPool::call(const std::string& message, Clock::time_point deadline,
                                           std::vector<std::string>* reply, QString* failure,
                                           const std::string& server, const std::string& connection,
                                           bool lastRequest) {
    // A reused helper may have died while it waited; such a request is tried again on another
    // helper. A fresh helper that breaks is a real failure.
    for (int attempt = 0; attempt <= options_.maxIdle; ++attempt) {
        Helper helper;
        bool timedOut = false;
        if (!acquire(deadline, server, connection, &helper, failure, &timedOut))
            return timedOut ? Outcome::TimedOut : Outcome::Failed;
        const auto started = Clock::now();
        const Exchange result = exchange(helper, message, deadline, reply);
        const bool reused = helper.reused;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // Only a valid reply without lastRequest lets the helper be kept; after a time-out or
        // broken exchange release kills it.
        release(std::move(helper), result == Exchange::Reply && !lastRequest, server, connection,
                ms);
        if (result == Exchange::Reply) return Outcome::Reply;
        if (result == Exchange::TimedOut) return Outcome::TimedOut;
        {
            std::lock_guard l(mutex_);
            // shutdown kills busy helpers, so their broken channel is reported as a time-out.
            if (shutDown_) return Outcome::TimedOut;  // killed by `shutdown`, not a failure
        }
        if (!reused) break;
    }
    *failure = QStringLiteral("the SMB helper %1 gave no valid answer").arg(options_.helperPath);
    return Outcome::Failed;
}

bool SmbHelperPool::stalled(const Busy& busy) const {
    const auto it = servers_.find(busy.server);
    // A server with no history uses Server's default usualMs.
    const double usualMs = it == servers_.end() ? Server().usualMs : it->second.usualMs;
    // A request counts as hung after four times the server's usual answer time, never sooner than
    // kStallMs; usualMs 3000 gives 12000 ms unless kStallMs is larger.
    const auto stall = std::chrono::milliseconds(
        std::max<long long>(kStallMs, static_cast<long long>(4 * usualMs)));
    return Clock::now() - busy.since >= stall;
}

bool SmbHelperPool::mayStart(const std::string& server) {
    if (server.empty()) return true;
    int running = 0;
    for (const Busy& b : busy_) {
        if (b.server != server) continue;
        // One hung request on this server keeps further helpers from being sent there.
        if (stalled(b)) return false;
        ++running;
    }
    if (running == 0) return true;
    // Enough helpers to drain the waiting requests within the budget.
    const Server& s = servers_[server];
    // waiting includes the caller itself. If kQueueBudgetMs were 1000 and usualMs 500, 6 waiting
    // give wanted 4, then clamped to maxHelpers/4, which is 2 when maxHelpers is 8.
    const int wanted = 1 + static_cast<int>(s.waiting * s.usualMs / kQueueBudgetMs);
    return running < std::clamp(wanted, 1, std::max(1, options_.maxHelpers / 4));
}

SmbHelperPool::Start SmbHelperPool::startFor(const std::string& server,
                                             const std::string& connection, std::size_t* index) {
    if (!mayStart(server)) return Start::Wait;
    if (!connection.empty()) {
        // The helper that has the connection, when it is idle; when it is busy, the request
        // waits for it, unless its request hangs.
        if (const auto holder = holders_.find(connection); holder != holders_.end()) {
            for (std::size_t i = 0; i < idle_.size(); ++i) {
                if (idle_[i].pid != holder->second) continue;
                *index = i;
                return Start::Take;
            }
            for (const Busy& b : busy_) {
                if (b.pid == holder->second && !stalled(b)) return Start::Wait;
            }
        }
    }
    if (!idle_.empty()) {
        // One that has served the server (it has a session there), else the one that has
        // served the fewest.
        std::size_t chosen = idle_.size() - 1;
        for (std::size_t i = 0; i < idle_.size(); ++i) {
            const bool here = idle_[i].servers.contains(server);
            const bool best = idle_[chosen].servers.contains(server);
            if ((here && !best) ||
                (here == best && idle_[i].servers.size() < idle_[chosen].servers.size()))
                chosen = i;
        }
        *index = chosen;
        return Start::Take;
    }
    // Spawning is allowed only while busy plus starting helpers number fewer than maxHelpers.
    return active_ < options_.maxHelpers ? Start::Spawn : Start::Wait;
}

void SmbHelperPool::wakeWaiters(const Waiter* except) {
    // First come first served: one waiter for each idle helper, and one for each helper that
    // may still be started.
    std::vector<bool> claimed(idle_.size(), false);
    int spawns = std::max(0, options_.maxHelpers - active_);
    for (Waiter* w : waiters_) {
        if (w == except || w->woken) continue;
        std::size_t index = 0;
        const Start start = startFor(*w->server, *w->connection, &index);
        if (start == Start::Wait) continue;
        if (start == Start::Take) {
            if (claimed[index]) continue;
            claimed[index] = true;
        } else {
            if (spawns <= 0) continue;
            --spawns;
        }
        w->woken = true;
        w->wake.notify_one();
    }
}

bool SmbHelperPool::acquire(Clock::time_point deadline, const std::string& server,
                            const std::string& connection, Helper* out, QString* failure,
                            bool* timedOut) {
    std::vector<Helper> stale;
    bool spawnNew = false;
    {
        std::unique_lock l(mutex_);
        // Counted in waiting, for mayStart's estimate, as long as it waits.
        if (!server.empty()) ++servers_[server].waiting;
        // self lives on this stack frame and points at the caller's strings, so it must leave
        // waiters_ before acquire returns.
        Waiter self;
        self.server = &server;
        self.connection = &connection;
        waiters_.push_back(&self);
        // Waits only while no helper may take the request, and never past the deadline.
        for (;;) {
            if (shutDown_) {
                *timedOut = true;
                break;
            }
            const auto now = Clock::now();
            const auto retire = std::chrono::milliseconds(options_.retireIdleMs);
            // Helpers idle longer than retireIdleMs are moved out here and killed after unlocking.
            auto old = std::stable_partition(idle_.begin(), idle_.end(), [&](const Helper& h) {
                return now - h.idleSince <= retire;
            });
            stale.insert(stale.end(), std::make_move_iterator(old),
                         std::make_move_iterator(idle_.end()));
            idle_.erase(old, idle_.end());
            std::size_t index = 0;
            const Start start = startFor(server, connection, &index);
            if (start == Start::Take) {
                *out = std::move(idle_[index]);
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(index));
                // reused lets call retry on another helper when this one died while idle.
                out->reused = true;
                busy_.push_back({out->pid, server, Clock::now()});
                ++active_;
                break;
            }
            if (start == Start::Spawn) {
                // The slot is reserved before unlocking, so concurrent callers cannot start more
                // than maxHelpers.
                ++active_;
                spawnNew = true;
                break;
            }
            // Woken for a helper that others cannot use either: the next in line may.
            if (self.woken) {
                self.woken = false;
                wakeWaiters(&self);
            }
            // Also woken when a helper it waits for may have begun to hang meanwhile.
            self.wake.wait_until(
                l, std::min(deadline, Clock::now() + std::chrono::milliseconds(kStallMs)));
            if (Clock::now() >= deadline) {
                *timedOut = true;
                break;
            }
        }
        waiters_.remove(&self);
        if (!server.empty()) {
            auto it = servers_.find(server);
            if (it != servers_.end()) --it->second.waiting;
        }
    }
    for (Helper& h : stale)
        destroy(h);
    if (*timedOut) return false;
    if (!spawnNew) return true;
    // When spawning fails, the reserved slot is given back, another waiter may try, and freed_ is
    // notified for shutdown.
    if (!spawn(out, failure)) {
        {
            std::lock_guard l(mutex_);
            --active_;
            wakeWaiters();
        }
        freed_.notify_all();
        return false;
    }
    {
        std::lock_guard l(mutex_);
        // Registered as busy only if no shutdown has begun, because shutdown kills only the
        // helpers it finds in busy_.
        if (!shutDown_) {
            busy_.push_back({out->pid, server, Clock::now()});
            return true;
        }
    }
    // Shut down while it was starting: it never serves.
    destroy(*out);
    {
        std::lock_guard l(mutex_);
        --active_;
        wakeWaiters();
    }
    freed_.notify_all();
    *timedOut = true;
    return false;
}

void SmbHelperPool::release(Helper helper, bool reusable, const std::string& server,
                            const std::string& connection, double answeredMs) {
    bool keep = false;
    {
        std::lock_guard l(mutex_);
        for (auto it = busy_.begin(); it != busy_.end(); ++it) {
            if (it->pid == helper.pid) {
                busy_.erase(it);
                break;
            }
        }
        if (!server.empty() && reusable) {
            Server& s = servers_[server];
            // Exponential average of answer time: a usual 1000 ms and a 2000 ms answer give 1200.
            s.usualMs = 0.8 * s.usualMs + 0.2 * answeredMs;
        }
        if (!connection.empty() && reusable) {
            // Once the map reaches kMaxConnections it is emptied entirely, dropping every
            // connection preference.
            if (holders_.size() >= kMaxConnections) holders_.clear();
            holders_[connection] = helper.pid;
            // Records that the helper has a session at this server, which startFor prefers.
            helper.servers.insert(server);
        }
        // Kept only when reusable, no shutdown has begun and idle_ is below maxIdle.
        if (reusable && !shutDown_ && static_cast<int>(idle_.size()) < options_.maxIdle) {
            helper.idleSince = Clock::now();
            // reused is set again when acquire takes the helper.
            helper.reused = false;
            idle_.push_back(std::move(helper));
            keep = true;
            --active_;
            startWatcher();
            wakeWaiters();
        }
    }
    if (keep) {
        // Lets the watcher add the new idle helper to its poll and timeout.
        wakeWatcher();
    } else {
        // Reaped before it stops counting, so that `shutdown` returns with it gone.
        destroy(helper);
        std::lock_guard l(mutex_);
        --active_;
        wakeWaiters();
    }
    freed_.notify_all();
}

bool SmbHelperPool::spawn(Helper* out, QString* failure) {
    int sv[2];
    // CLOEXEC keeps both ends out of other children; dup2 onto fd 0 gives the helper a copy
    // without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *failure = QStringLiteral("cannot create a channel to the SMB helper: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray path = QFile::encodeName(options_.helperPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    // Standard output goes to /dev/null, and standard error is a duplicate of it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked and the listed signals at their default action,
    // whatever this process has set.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        *failure = QStringLiteral("cannot start the SMB helper %1: %2")
                       .arg(options_.helperPath, QString::fromLocal8Bit(std::strerror(rc)));
        return false;
    }
    out->pid = pid;
    out->fd = sv[0];
    out->reused = false;
    return true;
}

void SmbHelperPool::destroy(Helper& helper) {
    if (helper.pid > 0) {
        ::kill(helper.pid, SIGKILL);
        // waitpid is retried only when interrupted, so the killed process is reaped. Setting pid
        // and fd to -1 makes a second destroy do nothing.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(helper.pid, nullptr, 0) >= 0 || errno != EINTR) break;
        }
        helper.pid = -1;
    }
    if (helper.fd >= 0) {
        ::close(helper.fd);
        helper.fd = -1;
    }
}

SmbHelperPool::Exchange SmbHelperPool::exchange(const Helper& helper, const std::string& message,
                                                Clock::time_point deadline,
                                                std::vector<std::string>* reply) {
    std::size_t sent = 0;
    // MSG_NOSIGNAL turns a dead helper into an EPIPE error rather than a SIGPIPE.
    for (int tries = 0; sent < message.size() && tries < 1000; ++tries) {
        const ssize_t n =
            ::send(helper.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Exchange::Broken;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent != message.size()) return Exchange::Broken;
    std::string buffer;
    for (int reads = 0; reads < 100000; ++reads) {
        // The remaining time is rounded up, and each poll lasts at most 60 s before the deadline
        // is checked again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Exchange::TimedOut;
        pollfd p{helper.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Exchange::Broken;
        }
        if (ready == 0) continue;  // the deadline is checked above
        char chunk[4096];
        const ssize_t n = ::recv(helper.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Exchange::Broken;
        }
        // End of file: the helper exited or closed its channel before a whole reply arrived.
        if (n == 0) return Exchange::Broken;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // takeMessage works on the accumulated bytes, so a reply split over several recv calls is
        // assembled here.
        const smb::Take took = smb::takeMessage(buffer, reply);
        if (took == smb::Take::Message) return Exchange::Reply;
        if (took == smb::Take::Malformed) return Exchange::Broken;
    }
    return Exchange::Broken;
}

}  // namespace torvalen::platform
