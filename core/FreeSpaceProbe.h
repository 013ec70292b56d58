#pragma once

#include <QDeadlineTimer>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <vector>

#include "core/ResourceTable.h"
#include "platform/Env.h"

namespace torvalen::core {

// What one measurement found: the reason of a failure, or the volume's sizes in bytes.
struct Measurement {
    platform::VolumeError error = platform::VolumeError::TimedOut;
    platform::VolumeSpace space;

    bool ok() const { return error == platform::VolumeError::None; }
    // Free megabytes available to the caller, or -1 when the measurement failed.
    qint32 freeMB() const;
    // Capacity in megabytes, or -1 when the measurement failed.
    qint32 totalMB() const;
};

struct ProbeState;

// One measurement handed to the probe's workers. Its state is guarded by the probe.
class PendingMeasurement {
public:
    bool isDone() const;
    const QString& path() const { return path_; }

    struct Call;

private:
    friend class FreeSpaceProbe;
    friend struct ProbeState;
    std::shared_ptr<ProbeState> state_;
    QString path_;
    platform::Volumes* volumes_ = nullptr;
    int timeoutMs_ = 0;
    bool share_ = false;
    QDeadlineTimer queuedFor_;    // counts only while every worker thread is busy
    std::shared_ptr<Call> call_;  // the call that measures it, once one has started
    bool done_ = false;           // answered without a call (the path is stuck)
    Measurement result_;
};

// Measures free space in whole megabytes (1 MB = 1048576 bytes, rounded to the nearest, a half
// going to the even neighbour). -1 means the path could not be measured; a result above
// 2147483647 is clamped to 2147483647. Thread-safe as far as the volumes layer is.
//
// The system calls run on worker threads, never on the caller's thread: a caller waiting for
// one keeps processing events when it runs the event loop. Started measurements wait in one
// queue; a worker takes them one after the other, so a batch of fast local measurements costs
// a single wake-up of one thread. A share path, and a call that has run for more than
// kSlowCallMs, hands the rest of the queue to another worker, so a slow or hanging call never
// holds up the measurements behind it.
//
// A call's time-out counts from the moment it starts: a call that has not answered within it
// gives -1 (reason TimedOut), and its path is stuck: until that call returns, the path is not
// queried again and gives -1 at once. Measurements of a path whose call is already running
// share that call, so a hanging path holds at most one thread.
class FreeSpaceProbe {
public:
    static constexpr int kDefaultTimeoutMs = 10000;
    // Workers draining the queue at once; threads held by hanging calls are not counted.
    static constexpr int kMaxActiveWorkers = 16;
    // Worker threads in all, hanging ones included. While all of them are busy a queued
    // measurement that has waited a whole time-out gives -1 without being called.
    static constexpr int kMaxThreads = 256;
    // A local call running longer than this is treated as slow: the queue moves on without it.
    static constexpr int kSlowCallMs = 10;
    // An idle worker ends after this long.
    static constexpr int kIdleWorkerMs = 30000;
    // How much longer than the probe's time-out the volumes layer's own time-outs are.
    static constexpr int kLayerTimeoutMarginMs = 500;

    explicit FreeSpaceProbe(platform::Env& env);
    // Idle workers end; a worker in a call that never returns is left to the operating system
    // rather than holding up the end of the process.
    ~FreeSpaceProbe();
    FreeSpaceProbe(const FreeSpaceProbe&) = delete;
    FreeSpaceProbe& operator=(const FreeSpaceProbe&) = delete;

    // Measurement time-out in milliseconds (at least 1); the volumes layer is told to give up
    // kLayerTimeoutMarginMs later.
    void setTimeoutMs(int ms);
    int timeoutMs() const { return timeoutMs_; }

    // Starts measuring `path` (empty: the current folder) and returns at once.
    std::shared_ptr<PendingMeasurement> start(const QString& path);
    // Starts measuring every path of `paths` as one batch, in order.
    std::vector<std::shared_ptr<PendingMeasurement>> start(const QStringList& paths);
    // Waits for a started measurement (processing events when called on the event-loop
    // thread) until it is done or its call's time-out has passed. A volume reporting under
    // 10000 bytes of capacity is not a real volume and gives reason Other. Once the process is
    // stopping (Env::stopRequested) it gives TimedOut at once.
    Measurement wait(PendingMeasurement& pending);
    // wait(), as free (or total) megabytes or -1; `why` receives the reason of a -1.
    qint32 await(PendingMeasurement& pending, bool total = false,
                 platform::VolumeError* why = nullptr);
    // The outcome wait() would give, when it is known now (done, past its call's time-out,
    // unable to start in time, or the process stopping); never blocks. Once known, the outcome
    // of a measurement never changes, even when a late call returns after its time-out.
    std::optional<Measurement> result(PendingMeasurement& pending);
    // Waits up to `ms` for any running call to return, then (on the event-loop thread) runs
    // the handlers of pending events once.
    void waitForProgress(int ms);

    // Free megabytes available to this account. An empty path measures the current folder.
    // `why`, when given, receives the reason of a -1.
    qint32 FreeSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    // Capacity of the volume in megabytes, or -1.
    qint32 TotalSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    qint32 MeasureResource(const ResourceEntry& entry) { return FreeSpaceMB(entry.UNC); }

    bool ApiAvailable(const QString& library, const QString& function) {
        return env_.apiAvailable(library, function);
    }
    // Runs pending event handlers, then sleeps 300 ms (not once the process is stopping).
    void YieldBriefly();

    // Worker threads that exist now, and calls into the volumes layer that have not returned.
    int workerThreads() const;
    int runningCalls() const;

    static qint32 bytesToMB(quint64 bytes);

    // The text the resource edit dialog's Test shows for a measurement: "Connection error."
    // for -1, else the free megabytes as "  ###,###,##0 Mb Free" with the locale's thousands
    // separator.
    static QString testResultText(qint32 freeMB, const QLocale& locale = QLocale());

private:
    std::shared_ptr<PendingMeasurement> make(const QString& path);
    // With the probe's lock held: true, with `m` set, once the outcome is known.
    bool settle(PendingMeasurement& pending, Measurement* m);

    platform::Env& env_;
    int timeoutMs_ = kDefaultTimeoutMs;
    std::shared_ptr<ProbeState> state_;
};

}  // namespace torvalen::core
