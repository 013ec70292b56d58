// Share servers that accept connections and never answer, beside local paths: a poll cycle
// costs one time-out per such server, whatever the number of its shares.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include "core/AgentContext.h"
#include "support/NetworkNamespace.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

constexpr int kTimeoutSeconds = 3;
constexpr int kSharesPerServer = 48;  // two servers: fewer lines than a kind writes in full

QStringList reasonLines(const test::CaptureLog& log, qsizetype from) {
    QStringList out;
    for (qsizetype i = from; i < log.lines.size(); ++i) {
        if (log.lines[i].contains("cannot be measured")) out << log.lines[i];
    }
    return out;
}

TEST(HungServers, CostACycleOneTimeOutEachAndHoldUpNothingElse) {
    test::NetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.why().toStdString();
    // Every address of 127.0.0.0/8 is on the namespace's loopback: two servers, SMB's port.
    const QStringList servers = {"127.0.0.2", "127.0.0.3"};
    test::SilentServer first(servers[0], 445), second(servers[1], 445);
    ASSERT_TRUE(first.ok()) << first.why().toStdString();
    ASSERT_TRUE(second.ok()) << second.why().toStdString();

    test::TestEnv t;
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", QString::number(kTimeoutSeconds));
    ctx.config.ConfigLoad();
    QStringList locals;
    for (int i = 0; i < 8; ++i) {
        locals << t.path(QStringLiteral("local%1").arg(i));
        ASSERT_TRUE(QDir().mkpath(locals.last()));
        ctx.Resources.ResourceAdd(locals.last(), QString(), 1);
    }
    locals << t.path(QStringLiteral("missing"));
    ctx.Resources.ResourceAdd(locals.last(), QString(), 1);
    for (const QString& server : servers) {
        for (int i = 0; i < kSharesPerServer; ++i) {
            ctx.Resources.ResourceAdd(
                QStringLiteral("\\\\%1\\share%2").arg(server).arg(i, 2, 10, QLatin1Char('0')),
                QString(), 1);
        }
    }

    QElapsedTimer cycle;
    cycle.start();
    ctx.pollCycle.PollAll();
    EXPECT_LT(cycle.elapsed(), kTimeoutSeconds * 1000 + 5000);

    const QList<core::ResourceReading>& readings = ctx.lastCycle.resources;
    ASSERT_EQ(readings.size(), locals.size() + 2 * kSharesPerServer);
    int shares = 0;
    for (const core::ResourceReading& r : readings) {
        SCOPED_TRACE(r.unc.toStdString());
        if (r.unc == locals.last()) {
            EXPECT_EQ(r.error, platform::VolumeError::NotFound);
        } else if (locals.contains(r.unc)) {
            EXPECT_EQ(r.error, platform::VolumeError::None);
            EXPECT_GE(r.currentMB, 0);
        } else {
            ++shares;
            EXPECT_EQ(r.error, platform::VolumeError::TimedOut);
            EXPECT_TRUE(r.inAlert);
        }
    }
    EXPECT_EQ(shares, 2 * kSharesPerServer);
    // Every share's line names the time-out and its server.
    const QStringList lines = reasonLines(log, 0);
    EXPECT_EQ(lines.size(), 1 + 2 * kSharesPerServer);
    for (const QString& server : servers) {
        for (int i = 0; i < kSharesPerServer; ++i) {
            const QString unc =
                QStringLiteral("\\\\%1\\share%2").arg(server).arg(i, 2, 10, QLatin1Char('0'));
            EXPECT_TRUE(lines.contains("WARNING: resource " + unc +
                                       " cannot be measured: time-out, server " + server +
                                       " does not answer"))
                << unc.toStdString();
        }
    }
    // One path was tried on each server.
    const int perPath = first.accepted();
    EXPECT_GE(perPath, 1);
    EXPECT_EQ(second.accepted(), perPath);

    // Once the hung calls have been given up, the next cycle tries each server again with one
    // path, and costs one time-out again.
    for (int i = 0; i < 100 && ctx.probe.runningCalls() > 0; ++i)
        QThread::msleep(100);
    ASSERT_EQ(ctx.probe.runningCalls(), 0);
    const qsizetype mark = log.lines.size();
    cycle.restart();
    ctx.pollCycle.PollAll();
    EXPECT_LT(cycle.elapsed(), kTimeoutSeconds * 1000 + 5000);
    EXPECT_EQ(first.accepted(), 2 * perPath);
    EXPECT_EQ(second.accepted(), 2 * perPath);
    EXPECT_EQ(reasonLines(log, mark), QStringList());  // nothing changed
    for (const core::ResourceReading& r : ctx.lastCycle.resources) {
        if (r.unc.startsWith("\\\\")) {
            EXPECT_EQ(r.error, platform::VolumeError::TimedOut);
        }
    }
}

}  // namespace
