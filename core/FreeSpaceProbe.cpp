#include "core/FreeSpaceProbe.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QThread>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/LocalVolumes.h"

namespace torvalen::core {

using platform::VolumeError;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One call into the volumes layer; every measurement of its path started while it runs shares
// it.
struct PendingMeasurement::Call {
    QString path;
    SteadyClock::time_point started;
    SteadyClock::time_point deadline;
    bool done = false;
    Measurement result;
};

using Call = PendingMeasurement::Call;

struct ProbeState {
    struct Worker {
        std::shared_ptr<Call> call;  // the call it is in, if any
        bool slow = false;           // its call is a share or has run past kSlowCallMs
    };

    std::mutex mutex;
    std::condition_variable work;     // idle workers wait here for a wake-up
    std::condition_variable results;  // callers waiting for a measurement
    std::condition_variable exited;   // a worker ended
    std::deque<std::shared_ptr<PendingMeasurement>> queue;
    int queuedShares = 0;
    QHash<QString, std::shared_ptr<Call>> running;  // path -> its call in progress
    QSet<QString> stuck;  // paths whose call has passed its time-out and not returned yet
    std::list<Worker> workers;
    int idle = 0;     // workers waiting for a wake-up that nobody has claimed
    int wakeups = 0;  // wake-ups given to idle workers and not yet taken
    int slow = 0;     // workers in a slow call
    int waiters = 0;  // callers waiting on `results`
    bool shutdown = false;

    int threads() const { return static_cast<int>(workers.size()); }

    // Makes enough workers drain the queue: one for the queue and one more for every queued
    // share, or, after a call turned out slow, as many as may run, since the calls behind it
    // may hang as well.
    void dispatch(bool burst = false) {
        if (queue.empty() || shutdown) return;
        const int queued = static_cast<int>(qMin<size_t>(queue.size(), 1u << 20));
        const int want =
            qMin(FreeSpaceProbe::kMaxActiveWorkers, burst ? queued : qMax(1, queuedShares));
        while (threads() - idle - slow < want) {
            if (idle > 0) {
                --idle;
                ++wakeups;
                work.notify_one();
            } else if (threads() < FreeSpaceProbe::kMaxThreads &&
                       threads() - slow < FreeSpaceProbe::kMaxActiveWorkers) {
                if (!spawn()) return;
            } else {
                return;
            }
        }
    }

    bool spawn() {
        std::shared_ptr<ProbeState> self = weakSelf.lock();
        if (!self) return false;
        workers.emplace_back();
        Worker* w = &workers.back();
        try {
            std::thread([self, w] { self->run(w); }).detach();
        } catch (const std::system_error&) {
            workers.pop_back();
            return false;
        }
        return true;
    }

    // Flags calls that have run too long: a slow one no longer counts as draining the queue,
    // one past its time-out makes its path stuck.
    void supervise() {
        const auto now = SteadyClock::now();
        bool newlySlow = false;
        for (Worker& w : workers) {
            if (!w.call) continue;
            if (!w.slow && now - w.call->started >= milliseconds(FreeSpaceProbe::kSlowCallMs)) {
                w.slow = true;
                ++slow;
                newlySlow = true;
            }
            if (now >= w.call->deadline) stuck.insert(w.call->path);
        }
        dispatch(newlySlow);
    }

    void finish(PendingMeasurement& p, VolumeError error) {
        p.done_ = true;
        p.result_ = Measurement{error, {}};
        if (waiters > 0) results.notify_all();
    }

    void run(Worker* w) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (shutdown) break;
            if (queue.empty()) {
                ++idle;
                work.wait_for(lock, milliseconds(FreeSpaceProbe::kIdleWorkerMs),
                              [&] { return wakeups > 0 || shutdown; });
                if (wakeups > 0) {
                    --wakeups;  // the waker counted this worker as no longer idle
                    continue;
                }
                --idle;
                break;
            }
            std::shared_ptr<PendingMeasurement> p = std::move(queue.front());
            queue.pop_front();
            if (p->share_) --queuedShares;
            if (stuck.contains(p->path_)) {
                finish(*p, VolumeError::TimedOut);
                continue;
            }
            if (const auto it = running.constFind(p->path_); it != running.cend()) {
                p->call_ = *it;
                continue;
            }
            auto call = std::make_shared<Call>();
            call->path = p->path_;
            call->started = SteadyClock::now();
            call->deadline = call->started + milliseconds(p->timeoutMs_);
            p->call_ = call;
            running.insert(call->path, call);
            w->call = call;
            if (p->share_) {
                // A share answers in milliseconds at best: the rest of the queue goes on
                // without waiting for it.
                w->slow = true;
                ++slow;
                dispatch();
            }
            platform::Volumes* volumes = p->volumes_;
            p.reset();
            lock.unlock();
            Measurement m;
            m.error = volumes->query(call->path, &m.space);
            lock.lock();
            call->result = m;
            call->done = true;
            if (running.value(call->path) == call) running.remove(call->path);
            stuck.remove(call->path);
            w->call.reset();
            if (w->slow) {
                w->slow = false;
                --slow;
            }
            if (waiters > 0) results.notify_all();
        }
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            if (&*it == w) {
                workers.erase(it);
                break;
            }
        }
        exited.notify_all();
    }

    std::weak_ptr<ProbeState> weakSelf;
};

qint32 Measurement::freeMB() const {
    return ok() ? FreeSpaceProbe::bytesToMB(space.freeToCaller) : -1;
}

qint32 Measurement::totalMB() const {
    return ok() ? FreeSpaceProbe::bytesToMB(space.totalBytes) : -1;
}

bool PendingMeasurement::isDone() const {
    std::lock_guard lock(state_->mutex);
    return done_ || (call_ && call_->done);
}

FreeSpaceProbe::FreeSpaceProbe(platform::Env& env)
    : env_(env), state_(std::make_shared<ProbeState>()) {
    state_->weakSelf = state_;
}

FreeSpaceProbe::~FreeSpaceProbe() {
    std::unique_lock lock(state_->mutex);
    state_->shutdown = true;
    state_->queue.clear();
    state_->work.notify_all();
    // Idle workers end at once; one in a call that never returns is not waited for.
    state_->exited.wait_for(lock, std::chrono::seconds(5),
                            [&] { return state_->threads() == 0 || !state_->running.isEmpty(); });
}

void FreeSpaceProbe::setTimeoutMs(int ms) {
    timeoutMs_ = ms < 1 ? 1 : ms;
    // Layers with time-outs of their own get a little longer, so that the probe's deadline is
    // the one that decides: a call still running then marks its path as stuck.
    env_.volumes().setTimeoutHint(timeoutMs_ + kLayerTimeoutMarginMs);
}

qint32 FreeSpaceProbe::bytesToMB(quint64 bytes) {
    const double mb = std::nearbyint(static_cast<double>(bytes) / 1048576.0);
    if (mb >= 2147483647.0) return 2147483647;
    return static_cast<qint32>(mb);
}

std::shared_ptr<PendingMeasurement> FreeSpaceProbe::make(const QString& path) {
    auto p = std::make_shared<PendingMeasurement>();
    p->state_ = state_;
    p->path_ = path.isEmpty() ? env_.currentDirectory() : path;
    p->volumes_ = &env_.volumes();
    p->timeoutMs_ = timeoutMs_;
    p->share_ = platform::isSharePath(p->path_);
    p->queuedFor_ = QDeadlineTimer(timeoutMs_);
    return p;
}

std::shared_ptr<PendingMeasurement> FreeSpaceProbe::start(const QString& path) {
    return std::move(start(QStringList{path}).front());
}

std::vector<std::shared_ptr<PendingMeasurement>> FreeSpaceProbe::start(const QStringList& paths) {
    std::vector<std::shared_ptr<PendingMeasurement>> started;
    started.reserve(static_cast<size_t>(paths.size()));
    for (const QString& path : paths)
        started.push_back(make(path));
    std::lock_guard lock(state_->mutex);
    for (const std::shared_ptr<PendingMeasurement>& p : started) {
        if (state_->stuck.contains(p->path_)) {
            p->done_ = true;
            p->result_.error = VolumeError::TimedOut;
        } else if (const auto it = state_->running.constFind(p->path_);
                   it != state_->running.cend()) {
            p->call_ = *it;
        } else {
            state_->queue.push_back(p);
            if (p->share_) ++state_->queuedShares;
        }
    }
    state_->dispatch();
    return started;
}

bool FreeSpaceProbe::settle(PendingMeasurement& p, Measurement* m) {
    ProbeState& s = *state_;
    if (p.done_) {
        *m = p.result_;
    } else if (env_.stopRequested()) {
        m->error = VolumeError::TimedOut;
    } else if (p.call_) {
        if (p.call_->done) {
            *m = p.call_->result;
        } else if (SteadyClock::now() >= p.call_->deadline) {
            // Still running after the time-out: later measurements of this path give -1 at
            // once until it returns.
            s.stuck.insert(p.call_->path);
            m->error = VolumeError::TimedOut;
        } else {
            return false;
        }
    } else if (s.threads() >= kMaxThreads && p.queuedFor_.hasExpired()) {
        // Every thread is held by a hanging call: this one cannot start in time.
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
            if (it->get() == &p) {
                if (p.share_) --s.queuedShares;
                s.queue.erase(it);
                break;
            }
        }
        m->error = VolumeError::TimedOut;
    } else {
        return false;
    }
    // Settled for good: a later look gives the same answer, even once a late call returns.
    p.done_ = true;
    p.result_ = *m;
    if (m->ok() && m->space.totalBytes < 10000) m->error = VolumeError::Other;
    if (!m->ok()) m->space = {};
    return true;
}

std::optional<Measurement> FreeSpaceProbe::result(PendingMeasurement& p) {
    std::lock_guard lock(state_->mutex);
    Measurement m;
    if (settle(p, &m)) return m;
    state_->supervise();
    return std::nullopt;
}

void FreeSpaceProbe::waitForProgress(int ms) {
    {
        std::unique_lock lock(state_->mutex);
        ++state_->waiters;
        state_->results.wait_for(lock, milliseconds(ms));
        --state_->waiters;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) env_.processEvents();
}

Measurement FreeSpaceProbe::wait(PendingMeasurement& p) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool onLoopThread = app && QThread::currentThread() == app->thread();
    ProbeState& s = *state_;
    std::unique_lock lock(s.mutex);
    auto lastEvents = SteadyClock::now();
    Measurement m;
    while (!settle(p, &m)) {
        s.supervise();
        auto slice = milliseconds(10);
        if (p.call_) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(p.call_->deadline - SteadyClock::now()) +
                milliseconds(1);
            if (left < slice) slice = left;
        }
        ++s.waiters;
        s.results.wait_for(lock, slice);
        --s.waiters;
        if (onLoopThread && SteadyClock::now() - lastEvents >= milliseconds(10) && !p.done_ &&
            !(p.call_ && p.call_->done)) {
            lock.unlock();
            env_.processEvents();
            lock.lock();
            lastEvents = SteadyClock::now();
        }
    }
    return m;
}

qint32 FreeSpaceProbe::await(PendingMeasurement& p, bool total, VolumeError* why) {
    const Measurement m = wait(p);
    if (why) *why = m.error;
    return total ? m.totalMB() : m.freeMB();
}

qint32 FreeSpaceProbe::FreeSpaceMB(const QString& path, VolumeError* why) {
    return await(*start(path), false, why);
}

qint32 FreeSpaceProbe::TotalSpaceMB(const QString& path, VolumeError* why) {
    return await(*start(path), true, why);
}

void FreeSpaceProbe::YieldBriefly() {
    env_.processEvents();
    if (!env_.stopRequested()) env_.clock().sleepMs(300);
}

int FreeSpaceProbe::workerThreads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads();
}

int FreeSpaceProbe::runningCalls() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->running.size());
}

QString FreeSpaceProbe::testResultText(qint32 freeMB, const QLocale& locale) {
    if (freeMB == -1) return QStringLiteral("Connection error.");
    QLocale grouped = locale;
    grouped.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return QStringLiteral("  ") + grouped.toString(static_cast<qlonglong>(freeMB)) +
           QStringLiteral(" Mb Free");
}

}  // namespace torvalen::core
