// The history store: its tiers over real files (a table of series and the points each query
// gives), a writer killed at random moments, a full disk under a running agent's cycles, and an
// agent that starts again and continues its series.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstring>
#include <functional>

#include "core/AgentContext.h"
#include "core/History.h"
#include "support/TestSupport.h"

using namespace torvalen;
using core::HistoryPoint;
using core::HistorySample;
using core::HistorySeries;
using core::HistoryStore;
using platform::VolumeError;
using Tier = HistorySeries::Tier;

namespace {

// A capacity whose 1/65000 shares are whole kilobytes, so that stored values are exact.
constexpr quint64 kTotal = 65000ull * 1024;
constexpr qint64 kT0 = 1767225600;  // 2026-01-01 00:00 UTC, on every tier's span boundary

struct Sample {
    qint64 at;      // seconds after kT0
    qint64 freeKB;  // < 0: failed with reason -freeKB
};

// The points as (seconds after kT0, free KB or -reason).
QList<std::pair<qint64, qint64>> pointsOf(const HistorySeries& s) {
    QList<std::pair<qint64, qint64>> out;
    for (const HistoryPoint& p : s.points)
        out.append({p.timeS - kT0, p.measured() ? qint64(p.freeBytes / 1024) : -qint64(p.error)});
    return out;
}

class HistoryTest : public ::testing::Test {
protected:
    QString folder() const { return dir_.path() + "/history"; }
    void write(const QList<Sample>& samples, const QString& path = "/data") {
        HistoryStore store(folder(), 0644, 0755);
        for (const Sample& s : samples) {
            HistorySample h{path, kT0 + s.at, VolumeError::None, 0, kTotal, 0, 0};
            if (s.freeKB < 0)
                h.error = VolumeError(-s.freeKB);
            else
                h.freeBytes = quint64(s.freeKB) * 1024;
            store.submit({h});
            store.flush();
        }
    }
    HistorySeries read(qint64 from, qint64 to, qint64 step, const QString& path = "/data") {
        HistorySeries s;
        QString error;
        EXPECT_TRUE(HistoryStore::read(folder(), path, kT0 + from, kT0 + to, step, &s, &error))
            << error.toStdString();
        return s;
    }
    QTemporaryDir dir_;
};

// Every minute for `n` minutes from `start`, free space `f(i)` KB.
QList<Sample> minutes(int n, const std::function<qint64(int)>& f, qint64 start = 0,
                      qint64 every = 60) {
    QList<Sample> out;
    for (int i = 0; i < n; ++i)
        out.append({start + i * every, f(i)});
    return out;
}

TEST_F(HistoryTest, TiersRollUpToTheLowestPointOfEachSpan) {
    struct Case {
        const char* name;
        QList<Sample> samples;
        qint64 from, to, step;
        Tier tier;
        QList<std::pair<qint64, qint64>> points;
    };
    const qint64 h = 3600, d = 86400;
    auto fall = [](int n, qint64 every) {
        QList<std::pair<qint64, qint64>> p;
        for (int i = 0; i < n; ++i)
            p.append({i * every, 60000 - i});
        return p;
    };
    // 1500 cycles 5 minutes apart: more than the cycle records keep.
    const QList<Sample> fiveDays = minutes(
        1500, [](int i) { return 60000 - i; }, 0, 300);
    // 40 days at one cycle every 30 minutes: beyond the 5-minute tier.
    const QList<Sample> fortyDays = minutes(
        1920, [](int i) { return 60000 - 10 * i; }, 0, 1800);
    const QList<Case> cases = {
        {"every cycle, as measured",
         minutes(4, [](int i) { return 1000 + 7 * i; }),
         0,
         600,
         0,
         Tier::Cycle,
         {{0, 1000}, {60, 1007}, {120, 1014}, {180, 1021}}},
        {"cycles in 5-minute spans: the lowest of each",
         minutes(10, [](int i) { return i == 3 ? 500 : 1000 + i; }),
         0,
         600,
         300,
         Tier::Cycle,
         {{0, 500}, {300, 1005}}},
        {"a failure counts only where nothing was measured",
         {{0, 900},
          {60, -int(VolumeError::TimedOut)},
          {300, -int(VolumeError::NotFound)},
          {360, -int(VolumeError::Unreachable)},
          {600, 800}},
         0,
         900,
         300,
         Tier::Cycle,
         {{0, 900}, {300, -int(VolumeError::Unreachable)}, {600, 800}}},
        {"cycle records overwritten: the 5-minute tier from the first cycle on", fiveDays, 0,
         1499 * 300, 0, Tier::FiveMinutes, fall(1500, 300)},
        {"the 5-minute tier in hours: the lowest of twelve",
         fiveDays,
         0,
         3 * h - 1,
         h,
         Tier::FiveMinutes,
         {{0, 59989}, {h, 59977}, {2 * h, 59965}}},
        {"the cycles of the last day of five",
         fiveDays,
         1499 * 300 - 600,
         1499 * 300,
         0,
         Tier::Cycle,
         {{1497 * 300, 58503}, {1498 * 300, 58502}, {1499 * 300, 58501}}},
        {"beyond 30 days: hourly points, the lower of two cycles each",
         fortyDays,
         0,
         2 * h - 1,
         0,
         Tier::Hourly,
         {{0, 59990}, {h, 59970}}},
        {"the hourly tier in days",
         fortyDays,
         0,
         2 * d - 1,
         d,
         Tier::Hourly,
         {{0, 60000 - 470}, {d, 60000 - 950}}},
        {"within 30 days of the last cycle: 5-minute points",
         fortyDays,
         10 * d,
         10 * d + h - 1,
         0,
         Tier::FiveMinutes,
         {{10 * d, 60000 - 4800}, {10 * d + 1800, 60000 - 4810}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder()).removeRecursively();
        write(c.samples);
        const HistorySeries s = read(c.from, c.to, c.step);
        EXPECT_EQ(s.tier, c.tier);
        EXPECT_EQ(pointsOf(s), c.points);
    }
}

// Spans the rings pass over without a measurement are emptied as they move on: a resource
// measured for an hour, then again 31 days later, keeps in its 5-minute ring (30 days) only the
// new span, whose slot the old ones share a lap earlier, and in its hourly ring both hours.
TEST_F(HistoryTest, SpansWithoutMeasurementsAreEmptied) {
    QList<Sample> samples = minutes(60, [](int) { return 1000; });
    samples += minutes(
        3, [](int) { return 2000; }, 31 * 86400);
    write(samples);
    QFile f(folder() + "/" + core::history::fileName("/data"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_EQ(bytes.size(), core::history::kFileSize);
    auto filled = [&](qint64 offset, int count) {
        QList<int> out;
        for (int i = 0; i < count; ++i) {
            quint16 v;
            std::memcpy(&v, bytes.constData() + offset + 2 * i, 2);
            if (v != core::history::kNoPoint) out << i;
        }
        return out;
    };
    const int fiveNow = int(((kT0 + 31 * 86400) / 300) % core::history::kFiveMinSlots);
    const int hourThen = int((kT0 / 3600) % core::history::kHourlySlots);
    EXPECT_EQ(filled(core::history::kFiveMinOffset, core::history::kFiveMinSlots),
              QList<int>{fiveNow});
    EXPECT_EQ(filled(core::history::kHourlyOffset, core::history::kHourlySlots),
              (QList<int>{hourThen, hourThen + 31 * 24}));
    // Read back, the hour of the first run and the new one, nothing between.
    EXPECT_EQ(pointsOf(read(0, 31 * 86400 + 180, 3600)),
              (QList<std::pair<qint64, qint64>>{{0, 1000}, {31 * 86400, 2000}}));
}

// Capacity and inodes: a capacity that changes starts an epoch, so older points keep theirs;
// inodes come back at their share's precision.
TEST_F(HistoryTest, CapacityEpochsAndInodes) {
    {
        HistoryStore store(folder(), 0644, 0755);
        store.submit({{"/d", kT0, VolumeError::None, kTotal / 2, kTotal, 1000, 500}});
        store.flush();
        store.submit({{"/d", kT0 + 60, VolumeError::None, kTotal, 2 * kTotal, 1000, 250}});
        store.flush();
    }
    HistorySeries s;
    QString error;
    ASSERT_TRUE(HistoryStore::read(folder(), "/d", kT0, kT0 + 60, 0, &s, &error));
    ASSERT_EQ(s.points.size(), 2);
    EXPECT_EQ(s.points[0].totalBytes, kTotal);
    EXPECT_EQ(s.points[0].freeBytes, kTotal / 2);
    EXPECT_EQ(s.points[1].totalBytes, 2 * kTotal);
    EXPECT_EQ(s.points[1].freeBytes, kTotal);
    EXPECT_TRUE(s.points[0].inodesKnown);
    EXPECT_EQ(s.points[0].inodesFree, 500u);
    EXPECT_EQ(s.points[1].inodesFree, 252u);  // 62.5 of 250 is kept as 63
    EXPECT_FALSE(HistoryStore::read(folder(), "/other", kT0, kT0 + 60, 0, &s, &error));
    EXPECT_EQ(error, "no history");
}

// A file that is not what the store made is never used: a symbolic link, a file of the wrong
// size, a file with bad headers. Each is kept aside (a rename: mode and owner stay) and the
// history starts afresh in a new file.
TEST_F(HistoryTest, UntrustedAndCorruptFilesAreKeptAside) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QString outside = dir_.path() + "/outside";
    test::writeFile(outside, "not for the agent");
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
    };
    const QList<Case> cases = {
        {"symbolic link", [&](const QString& f) { QFile::link(outside, f); }},
        {"wrong size", [](const QString& f) { test::writeFile(f, "short"); }},
        {"bad headers",
         [](const QString& f) { test::writeFile(f, QByteArray(core::history::kFileSize, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("/case/") + c.name;
        const QString file = folder() + "/" + core::history::fileName(path);
        QFile::remove(file + ".corrupt");
        c.make(file);
        ::chmod(QFile::encodeName(file).constData(), 0604);
        QStringList lines;
        {
            HistoryStore store(folder(), 0644, 0755);
            QObject::connect(&store, &HistoryStore::report, [&](const QString& l) { lines << l; });
            store.submit({{path, kT0, VolumeError::None, 1024, kTotal, 0, 0}});
            store.flush();
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("WARNING The history file")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(".corrupt")) << lines[0].toStdString();
        EXPECT_TRUE(QFileInfo(file + ".corrupt").exists() ||
                    QFileInfo(file + ".corrupt").isSymLink());
        EXPECT_EQ(test::readFile(outside), QByteArray("not for the agent"));
        const QFileInfo fresh(file);
        EXPECT_FALSE(fresh.isSymLink());
        EXPECT_EQ(fresh.size(), core::history::kFileSize);
        HistorySeries s;
        QString error;
        ASSERT_TRUE(HistoryStore::read(folder(), path, kT0, kT0, 0, &s, &error));
        EXPECT_EQ(s.points.size(), 1);
    }
}

// A writer killed at a random moment, 100 times: the files always read, their series never go
// back in time, and each new writer continues where the last one stopped.
TEST_F(HistoryTest, KilledWritersLeaveReadableFilesThatContinue) {
    const int resources = 20;
    qint64 next = kT0;
    qint64 lastSeen = 0;
    for (int round = 0; round < 100; ++round) {
        QProcess writer;
        writer.start(TORVALEN_TEST_TOOL, {"history-writer", folder(), QString::number(resources),
                                          QString::number(next)});
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "round " << round;
        ::usleep(useconds_t(QRandomGenerator::global()->bounded(0, 20000)));
        ::kill(pid_t(writer.processId()), SIGKILL);
        writer.waitForFinished(5000);
        for (int r = 0; r < resources; ++r) {
            HistorySeries s;
            QString error;
            ASSERT_TRUE(HistoryStore::read(folder(), QStringLiteral("/r%1").arg(r), kT0,
                                           kT0 + 86400 * 365, 300, &s, &error))
                << "round " << round << ": " << error.toStdString();
            ASSERT_FALSE(s.points.isEmpty());
            for (qsizetype i = 1; i < s.points.size(); ++i)
                ASSERT_LT(s.points[i - 1].timeS, s.points[i].timeS) << "round " << round;
            if (r == 0) {
                EXPECT_GE(s.points.last().timeS, lastSeen);
                lastSeen = s.points.last().timeS;
            }
        }
        QFile probe(folder() + "/" + core::history::fileName("/r0"));
        ASSERT_TRUE(probe.open(QIODevice::ReadOnly));
        core::HistoryFile file;
        ASSERT_TRUE(file.parse(probe.readAll()));
        next = file.lastS() + 60;
    }
    // Only whole files, no temporary ones, in the folder.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), resources);
}

// A running agent's resource list and cycles, its state folder in the test's folder.
struct Agent {
    Agent() : ctx(t.env()) {
        ctx.statusLog = &log;
        ctx.config.ConfigLoad();
    }
    void cycle() {
        t.clock.nowValue = t.clock.nowValue.addSecs(300);
        ctx.pollCycle.PollAll();
        ctx.pollCycle.history()->flush();
        QCoreApplication::processEvents();  // the writer's reports
    }
    QStringList lines(const QString& part) const {
        QStringList out;
        for (const QString& l : log.lines)
            if (l.contains(part)) out << l;
        return out;
    }
    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
};

// The history folder on a tmpfs with room for two history files: the third resource's file
// cannot be made. The agent goes on measuring, the two others' history goes on, the failure is
// logged once; once there is room the third file is made and that is logged too.
TEST(HistoryAgent, AFullDiskCostsNothingButTheFilesThatCannotBeMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    Agent a;
    const QString history = a.t.folder() + "/history";
    ASSERT_TRUE(QDir().mkpath(history));
    const QByteArray native = QFile::encodeName(history);
    // 64 KB files take 16 pages each; the folder takes none on tmpfs.
    ASSERT_EQ(::mount("tmpfs", native.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=139264,mode=0755"),
              0);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{native};
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_TRUE(QDir().mkpath(a.t.folder() + "/" + name));
        a.ctx.Resources.ResourceAdd(a.t.folder() + "/" + name, name, 0);
    }
    for (int i = 0; i < 3; ++i)
        a.cycle();
    EXPECT_EQ(a.ctx.lastCycle.resources.size(), 3);  // the agent goes on
    EXPECT_EQ(a.lines("cannot be written").size(), 1) << a.log.lines.join('\n').toStdString();
    EXPECT_TRUE(a.lines("cannot be written")[0].startsWith("ERROR history[61] Disk full"));
    auto points = [&](const char* name) {
        const qint64 now = a.t.clock.nowValue.toSecsSinceEpoch();
        HistorySeries s;
        QString error;
        if (!HistoryStore::read(history, a.t.folder() + "/" + name, now - 86400, now, 0, &s,
                                &error))
            return qsizetype(-1);
        return s.points.size();
    };
    EXPECT_EQ(points("a"), 3);
    EXPECT_EQ(points("b"), 3);
    EXPECT_EQ(points("c"), -1);
    EXPECT_EQ(QDir(history).entryList(QDir::Files).size(), 2) << "no partial file is left";

    ASSERT_EQ(::mount("tmpfs", native.constData(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                      "size=1m,mode=0755"),
              0);
    a.cycle();
    a.cycle();
    EXPECT_EQ(a.lines("is written to").size(), 1) << a.log.lines.join('\n').toStdString();
    EXPECT_EQ(a.lines("cannot be written").size(), 1);
    EXPECT_EQ(points("a"), 5);
    EXPECT_EQ(points("c"), 2);
}

// An agent that stops and starts again continues each series: the points of both runs, in
// order, in the same file; a resource removed and added again continues its own.
TEST(HistoryAgent, ARestartContinuesTheSeries) {
    test::TestEnv t;
    const QString data = t.folder() + "/data";
    ASSERT_TRUE(QDir().mkpath(data));
    auto run = [&](int cycles, bool listed) {
        core::AgentContext ctx(t.env());
        test::CaptureLog log;
        ctx.statusLog = &log;
        ctx.config.ConfigLoad();
        ctx.Resources.ResourcesClear();
        ctx.Resources.ResourceAdd(t.folder(), "other", 0);
        if (listed) ctx.Resources.ResourceAdd(data, "data", 0);
        for (int i = 0; i < cycles; ++i) {
            t.clock.nowValue = t.clock.nowValue.addSecs(300);
            ctx.pollCycle.PollAll();
        }
    };
    const qint64 start = t.clock.nowValue.toSecsSinceEpoch();
    run(3, true);
    run(2, true);
    run(2, false);  // removed for two cycles
    run(1, true);
    HistorySeries s;
    QString error;
    const QString history = t.folder() + "/history";
    ASSERT_TRUE(HistoryStore::read(history, data, start, start + 86400, 0, &s, &error))
        << error.toStdString();
    QList<qint64> times;
    for (const HistoryPoint& p : std::as_const(s.points)) {
        EXPECT_TRUE(p.measured());
        EXPECT_GT(p.totalBytes, 0u);
        times << (p.timeS - start) / 300;
    }
    EXPECT_EQ(times, (QList<qint64>{1, 2, 3, 4, 5, 8}));
    ASSERT_TRUE(HistoryStore::read(history, t.folder(), start, start + 86400, 0, &s, &error));
    EXPECT_EQ(s.points.size(), 8);
}

}  // namespace
