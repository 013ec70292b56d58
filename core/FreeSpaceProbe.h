#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QtGlobal>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/ResourceTable.h"
#include "platform/Env.h"

class QThreadPool;

namespace torvalen::core {

// One measurement running off the event-loop thread.
class PendingMeasurement {
public:
    bool isDone() const;
    const QString& path() const { return path_; }

private:
    friend class FreeSpaceProbe;
    QString path_;
    QDeadlineTimer deadline_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    platform::VolumeSpace space_;
    platform::VolumeError error_ = platform::VolumeError::Other;
};

// Measures free space in whole megabytes (1 MB = 1048576 bytes, rounded to the nearest, a half
// going to the even neighbour). -1 means the path could not be measured; a result above
// 2147483647 is clamped to 2147483647. Thread-safe as far as the volumes layer is.
//
// The system call runs on a worker thread, never on the event-loop thread: a caller waiting for
// it keeps processing events, and an answer that has not come within the measurement time-out
// gives -1 (reason TimedOut). A path whose timed-out call is still stuck is not queried again
// until that call returns; it gives -1 at once.
class FreeSpaceProbe {
public:
    static constexpr int kDefaultTimeoutMs = 10000;
    // Worker threads; a cycle may have this many measurements running at once.
    static constexpr int kMaxWorkers = 32;
    // How much longer than the probe's time-out the volumes layer's own time-outs are.
    static constexpr int kLayerTimeoutMarginMs = 500;

    explicit FreeSpaceProbe(platform::Env& env);
    ~FreeSpaceProbe();
    FreeSpaceProbe(const FreeSpaceProbe&) = delete;
    FreeSpaceProbe& operator=(const FreeSpaceProbe&) = delete;

    // Measurement time-out in milliseconds (at least 1); the volumes layer is told to give up
    // kLayerTimeoutMarginMs later.
    void setTimeoutMs(int ms);
    int timeoutMs() const { return timeoutMs_; }

    // Starts measuring `path` (empty: the current folder) and returns at once.
    std::shared_ptr<PendingMeasurement> start(const QString& path);
    // Waits for a started measurement (processing events when called on the event-loop
    // thread) until it is done or its time-out has passed; then the free (or total) megabytes,
    // or -1. `why` receives the reason of a -1; `space`, when given, the byte counts of the same
    // measurement (all 0 for a -1).
    qint32 await(PendingMeasurement& pending, bool total = false,
                 platform::VolumeError* why = nullptr, platform::VolumeSpace* space = nullptr);

    // Free megabytes available to this account. An empty path measures the current folder.
    // `why`, when given, receives the reason of a -1.
    qint32 FreeSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    // Capacity of the volume in megabytes, or -1.
    qint32 TotalSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    qint32 MeasureResource(const ResourceEntry& entry) { return FreeSpaceMB(entry.UNC); }

    bool ApiAvailable(const QString& library, const QString& function) {
        return env_.apiAvailable(library, function);
    }
    // Runs pending event handlers, then sleeps 300 ms.
    void YieldBriefly();

    static qint32 bytesToMB(quint64 bytes);

private:
    struct Shared {
        std::mutex mutex;
        QSet<QString> stuck;          // paths whose timed-out call has not returned yet
        QHash<QString, int> running;  // calls in progress per path
    };

    platform::Env& env_;
    int timeoutMs_ = kDefaultTimeoutMs;
    std::shared_ptr<Shared> shared_;
    QThreadPool* pool_;
};

}  // namespace torvalen::core
