/*
 * Checks FreeSpaceProbe, which turns byte counts from the environment's volumes layer into whole
 * MB, rounding half to even and clamping to qint32. The tests run against a scripted fake, real
 * tmpfs mounts or a class that blocks on chosen paths. A call that hangs times out while the Qt
 * event loop keeps running. Its path then answers -1 at once, without a new query, until the stuck
 * call returns. Started measurements run side by side, and the time-out is read from the settings.
 */
#include "core/FreeSpaceProbe.h"

#include "core/AgentContext.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <memory>
#include <vector>

#include "platform/LocalVolumes.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

// One MB here is 2^20 bytes.
constexpr quint64 kMB = 1048576;

// 1.5, 2.5 and 3.5 MB give 2, 2 and 4. 524288 bytes is exactly half an MB and goes to the even 0.
// Counts beyond qint32, up to the largest quint64, clamp to 2147483647.
TEST(FreeSpaceProbe, RoundsHalfToEvenAndClamps) {
    struct {
        quint64 bytes;
        qint32 mb;
    } cases[] = {
        {kMB * 3 / 2, 2},
        {kMB * 5 / 2, 2},
        {kMB * 7 / 2, 4},
        {kMB * 4 / 10, 0},
        {524288, 0},
        {0, 0},
        {kMB * 2147483647ull, 2147483647},
        {kMB * 4000000000ull, 2147483647},
        {~0ull, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FreeSpaceProbe::bytesToMB(c.bytes), c.mb) << c.bytes;
}

TEST(FreeSpaceProbe, MeasuresThroughTheVolumesLayer) {
    test::TestEnv t;
    test::FakeVolumes volumes;
    t.env().setVolumes(&volumes);
    FreeSpaceProbe probe(t.env());
    volumes.set("/full", 0, 100 * kMB);
    // The total of 9999 bytes is under one MB.
    volumes.set("/tiny", kMB, 9999);
    volumes.set("/big", 30 * kMB, 100 * 1024 * kMB);
    volumes.fail("\\\\srv\\gone", platform::VolumeError::Unreachable);
    platform::VolumeError why{};
    EXPECT_EQ(probe.FreeSpaceMB("/full"), 0);
    EXPECT_EQ(probe.FreeSpaceMB("/tiny", &why), -1);  // not a real volume
    // 100 * 1024 MB of capacity reads back as 102400.
    EXPECT_EQ(probe.TotalSpaceMB("/big"), 102400);
    EXPECT_EQ(probe.FreeSpaceMB("/big"), 30);
    EXPECT_EQ(probe.FreeSpaceMB("\\\\srv\\gone", &why), -1);
    EXPECT_EQ(why, platform::VolumeError::Unreachable);
    // "/missing" was never set on the fake, so measuring it fails with -1.
    EXPECT_EQ(probe.MeasureResource(ResourceEntry{"/missing", "", 0, -1, "", ""}), -1);
    // An empty path measures the current folder; the path is passed on unchanged otherwise.
    probe.FreeSpaceMB("");
    probe.FreeSpaceMB("/full/");
    // Only the last two queries belong to the two calls above.
    EXPECT_EQ(volumes.queried().mid(volumes.queried().size() - 2),
              QStringList({QDir::currentPath(), "/full/"}));
}

// Uses the real volumes layer. The tmpfs part is skipped when it cannot be mounted.
TEST(FreeSpaceProbe, RealVolumesOfExactSize) {
    test::TestEnv t;
    FreeSpaceProbe probe(t.env());
    EXPECT_EQ(probe.FreeSpaceMB(t.folder() + "/does-not-exist"), -1);
    EXPECT_GT(probe.TotalSpaceMB(t.folder()), 0);
    test::TmpfsVolume volume(64 * kMB);
    if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    EXPECT_EQ(probe.TotalSpaceMB(volume.path()), 64);
    EXPECT_EQ(probe.FreeSpaceMB(volume.path()), 64);
    ASSERT_TRUE(volume.fill("f", 20 * kMB + kMB / 2));  // 43.5 MB left: rounds to even 44
    EXPECT_EQ(probe.FreeSpaceMB(volume.path()), 44);
    // 20.5 + 43.5 MB fills the whole 64 MB, so 0 is left while the total stays 64.
    ASSERT_TRUE(volume.fill("g", 44 * kMB - kMB / 2));
    EXPECT_EQ(probe.FreeSpaceMB(volume.path()), 0);
    EXPECT_EQ(probe.TotalSpaceMB(volume.path()), 64);
}

// With a 400 ms time-out and a 20 ms timer, more than 3 ticks shows that events were handled while
// waiting.
TEST(FreeSpaceProbe, AHangingCallTimesOutWhileEventsKeepRunning) {
    test::TestEnv t;
    test::FakeVolumes volumes;
    t.env().setVolumes(&volumes);
    FreeSpaceProbe probe(t.env());
    probe.setTimeoutMs(400);
    volumes.set("/nfs", 5 * kMB, 100 * kMB);
    volumes.block("/nfs");
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    QElapsedTimer clock;
    clock.start();
    platform::VolumeError why{};
    EXPECT_EQ(probe.FreeSpaceMB("/nfs", &why), -1);
    EXPECT_EQ(why, platform::VolumeError::TimedOut);
    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_GT(ticks, 3);  // the event loop ran during the wait
    // The call is still stuck: the path is not queried again, -1 comes at once.
    clock.restart();
    const int queriesBefore = volumes.queried().size();
    EXPECT_EQ(probe.FreeSpaceMB("/nfs", &why), -1);
    EXPECT_EQ(why, platform::VolumeError::TimedOut);
    EXPECT_LT(clock.elapsed(), 300);
    EXPECT_EQ(volumes.queried().size(), queriesBefore);
    // Other paths are measured meanwhile.
    volumes.set("/local", 7 * kMB, 100 * kMB);
    EXPECT_EQ(probe.FreeSpaceMB("/local"), 7);
    // Once the stuck call returns, the path is measured again.
    volumes.release();
    // The released call finishes on another thread, so the test polls for up to 5 s until the path
    // answers again.
    QDeadlineTimer deadline(5000);
    qint32 mb = -1;
    while (mb == -1 && !deadline.hasExpired()) {
        mb = probe.FreeSpaceMB("/nfs");
        QThread::msleep(10);
    }
    EXPECT_EQ(mb, 5);
}

// Path /vi has i MB free, so each await is checked against its index.
TEST(FreeSpaceProbe, StartedMeasurementsRunSideBySide) {
    test::TestEnv t;
    test::FakeVolumes volumes;
    t.env().setVolumes(&volumes);
    FreeSpaceProbe probe(t.env());
    for (int i = 0; i < 8; ++i)
        volumes.set(QString("/v%1").arg(i), quint64(i) * kMB, 100 * kMB);
    volumes.block("/v0");
    std::vector<std::shared_ptr<PendingMeasurement>> started;
    for (int i = 0; i < 8; ++i)
        started.push_back(probe.start(QString("/v%1").arg(i)));
    // The blocked first one does not hold up the others.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(probe.await(*started[i]), i);
    EXPECT_FALSE(started[0]->isDone());
    volumes.release();
    EXPECT_EQ(probe.await(*started[0]), 0);
}

// Paths under /hang/ never answer until released; every other path is measured for real.
// Counts the calls of each hanging path that are in progress at the same time.
class HangingVolumes : public platform::Volumes {
public:
    // Paths outside /hang/ go to the real local volumes. A hanging call waits on the condition,
    // which frees the mutex while it waits. The 60 s deadline keeps a call from blocking its
    // thread for good if release never comes. In-flight counts per path record the peak number of
    // overlapping calls.
    platform::VolumeError query(const QString& path, platform::VolumeSpace* out) override {
        if (!path.startsWith("/hang/")) return local_.query(path, out);
        QMutexLocker lock(&mutex_);
        ++calls_;
        const int inFlight = ++inFlight_[path];
        maxPerPath_ = qMax(maxPerPath_, inFlight);
        QDeadlineTimer safety(60000);
        while (!released_ && !safety.hasExpired())
            wake_.wait(&mutex_, safety);
        --inFlight_[path];
        *out = {};
        // Released calls report a failure with zeroed space.
        return platform::VolumeError::Other;
    }
    void release() {
        QMutexLocker lock(&mutex_);
        released_ = true;
        wake_.wakeAll();
    }
    int maxPerPath() {
        QMutexLocker lock(&mutex_);
        return maxPerPath_;
    }
    int calls() {
        QMutexLocker lock(&mutex_);
        return calls_;
    }

private:
    platform::LocalVolumes local_;
    QMutex mutex_;
    QWaitCondition wake_;
    QHash<QString, int> inFlight_;
    int maxPerPath_ = 0;
    int calls_ = 0;
    bool released_ = false;
};

// The ten tmpfs volumes have 1 to 10 MB, so volume i should show i + 1 MB free.
TEST(FreeSpaceProbe, HealthyVolumesAreMeasuredWhileAHundredPathsHang) {
    std::vector<std::unique_ptr<test::TmpfsVolume>> tmpfs;
    for (int i = 0; i < 10; ++i) {
        tmpfs.push_back(std::make_unique<test::TmpfsVolume>(quint64(i + 1) * kMB));
        if (!tmpfs.back()->ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    test::TestEnv t;
    HangingVolumes volumes;
    t.env().setVolumes(&volumes);
    FreeSpaceProbe probe(t.env());
    probe.setTimeoutMs(500);
    struct Release {
        HangingVolumes& v;
        FreeSpaceProbe& p;
        // Runs when the test ends, before the earlier-declared probe and volumes are destroyed. It
        // wakes every hanging call and waits up to 10 s for the probe's calls to finish.
        ~Release() {
            v.release();
            QDeadlineTimer d(10000);
            while (p.runningCalls() > 0 && !d.hasExpired())
                QThread::msleep(5);
        }
    } release{volumes, probe};

    // Every hanging path twice, then the healthy volumes: far more hanging calls than any
    // pool of workers, all queued before the first healthy one.
    std::vector<std::shared_ptr<PendingMeasurement>> hung, healthy;
    // Two hundred requests over one hundred hanging paths, each path started twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i)
            hung.push_back(probe.start(QString("/hang/%1").arg(i)));
    }
    for (const auto& v : tmpfs)
        healthy.push_back(probe.start(v->path()));
    // Each healthy measurement's time-out counts from its own call, not from the queueing.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(probe.await(*healthy[size_t(i)]), i + 1) << i;
    for (const auto& h : hung) {
        platform::VolumeError why{};
        EXPECT_EQ(probe.await(*h, false, &why), -1);
        EXPECT_EQ(why, platform::VolumeError::TimedOut);
    }
    // A hanging path holds one thread, not one per request.
    EXPECT_EQ(volumes.calls(), 100);
    EXPECT_EQ(volumes.maxPerPath(), 1);
    // Threads are bounded by one per stuck path plus the probe's active-worker limit.
    EXPECT_LE(probe.workerThreads(), 100 + FreeSpaceProbe::kMaxActiveWorkers);

    // While they still hang, the stuck paths give -1 without being asked again, and the healthy
    // ones are measured.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(probe.FreeSpaceMB(QString("/hang/%1").arg(i)), -1);
    EXPECT_EQ(volumes.calls(), 100);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(probe.FreeSpaceMB(tmpfs[size_t(i)]->path()), i + 1);
}

// The setting is in seconds ("3" gives 3000 ms). 0 falls back to the default of 10000 ms.
TEST(FreeSpaceProbe, TimeoutComesFromTheSettings) {
    test::TestEnv t;
    AgentContext ctx(t.env());
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.probe.timeoutMs(), 10000);
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", "3");
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.probe.timeoutMs(), 3000);
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", "0");
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.probe.timeoutMs(), 10000);
}

// ApiAvailable needs both the library and the symbol to load. statvfs is a libc function.
TEST(FreeSpaceProbe, LibraryProbing) {
    test::TestEnv t;
    FreeSpaceProbe probe(t.env());
    EXPECT_TRUE(probe.ApiAvailable("libc.so.6", "statvfs"));
    EXPECT_FALSE(probe.ApiAvailable("libc.so.6", "NoSuchFunctionAnywhere"));
    EXPECT_FALSE(probe.ApiAvailable("libdoesnotexist.so", "statvfs"));
}

// The queued lambda only runs if YieldBriefly processes pending events. The 300 ms sleep is
// recorded by the injected clock rather than taken.
TEST(FreeSpaceProbe, YieldBrieflyRunsEventsThenSleeps) {
    test::TestEnv t;
    FreeSpaceProbe probe(t.env());
    bool ran = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    probe.YieldBriefly();
    EXPECT_TRUE(ran);
    EXPECT_EQ(t.clock.slept, 300);
}

}  // namespace
