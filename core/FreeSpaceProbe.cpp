#include "core/FreeSpaceProbe.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <chrono>
#include <cmath>

namespace torvalen::core {

using platform::VolumeError;

bool PendingMeasurement::isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

FreeSpaceProbe::FreeSpaceProbe(platform::Env& env)
    : env_(env), shared_(std::make_shared<Shared>()), pool_(new QThreadPool) {
    pool_->setMaxThreadCount(kMaxWorkers);
    pool_->setExpiryTimeout(30000);
}

FreeSpaceProbe::~FreeSpaceProbe() {
    bool stuck;
    {
        std::lock_guard lock(shared_->mutex);
        stuck = !shared_->running.isEmpty();
    }
    // A call that never returns must not hold up the end of the process: the workers are then
    // left to the operating system.
    if (!stuck) delete pool_;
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

std::shared_ptr<PendingMeasurement> FreeSpaceProbe::start(const QString& path) {
    auto pending = std::make_shared<PendingMeasurement>();
    pending->path_ = path.isEmpty() ? env_.currentDirectory() : path;
    pending->deadline_ = QDeadlineTimer(timeoutMs_);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stuck.contains(pending->path_)) {
            pending->done_ = true;
            pending->error_ = VolumeError::TimedOut;
            return pending;
        }
        shared_->running[pending->path_] += 1;
    }
    platform::Volumes* volumes = &env_.volumes();
    std::shared_ptr<Shared> shared = shared_;
    pool_->start([pending, volumes, shared] {
        platform::VolumeSpace space;
        const VolumeError err = volumes->query(pending->path_, &space);
        {
            std::lock_guard lock(shared->mutex);
            if (--shared->running[pending->path_] == 0) {
                shared->running.remove(pending->path_);
                shared->stuck.remove(pending->path_);
            }
        }
        {
            std::lock_guard lock(pending->mutex_);
            pending->space_ = space;
            pending->error_ = err;
            pending->done_ = true;
        }
        pending->cv_.notify_all();
    });
    return pending;
}

qint32 FreeSpaceProbe::await(PendingMeasurement& p, bool total, VolumeError* why,
                             platform::VolumeSpace* bytes) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool onLoopThread = app && QThread::currentThread() == app->thread();
    bool done = false;
    for (;;) {
        {
            std::unique_lock lock(p.mutex_);
            if (p.done_ || p.deadline_.hasExpired()) {
                done = p.done_;
                break;
            }
            const auto slice = std::chrono::milliseconds(
                onLoopThread ? qMin<qint64>(10, p.deadline_.remainingTime())
                             : p.deadline_.remainingTime());
            p.cv_.wait_for(lock, slice, [&] { return p.done_; });
            if (p.done_) {
                done = true;
                break;
            }
        }
        if (onLoopThread) env_.processEvents();
    }
    VolumeError err = VolumeError::TimedOut;
    platform::VolumeSpace space;
    if (done) {
        std::lock_guard lock(p.mutex_);
        err = p.error_;
        space = p.space_;
    } else {
        // Still running after the time-out: later calls for this path give -1 at once until it
        // returns.
        std::lock_guard lock(shared_->mutex);
        if (shared_->running.contains(p.path_)) shared_->stuck.insert(p.path_);
    }
    // A volume reporting under 10000 bytes of capacity is not a real volume.
    if (err == VolumeError::None && space.totalBytes < 10000) err = VolumeError::Other;
    if (why) *why = err;
    if (bytes) *bytes = err == VolumeError::None ? space : platform::VolumeSpace{};
    if (err != VolumeError::None) return -1;
    return bytesToMB(total ? space.totalBytes : space.freeToCaller);
}

qint32 FreeSpaceProbe::FreeSpaceMB(const QString& path, VolumeError* why) {
    return await(*start(path), false, why);
}

qint32 FreeSpaceProbe::TotalSpaceMB(const QString& path, VolumeError* why) {
    return await(*start(path), true, why);
}

void FreeSpaceProbe::YieldBriefly() {
    env_.processEvents();
    env_.clock().sleepMs(300);
}

}  // namespace torvalen::core
