// A share whose server stops answering: the poll cycle gives -1 after the measurement time-out,
// the status page keeps answering meanwhile, and the share is not queried again while stuck.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <future>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "servers/StatusServers.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

TEST(FrozenShare, CycleTimesOutWhileThePageKeepsAnswering) {
    if (const QString why = test::SambaServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TmpfsVolume volume(32 * 1048576ull);
    ASSERT_TRUE(volume.ok());
    test::SambaServer server;
    server.addShare("data", volume.path());
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    platform::SmbVolumes::Options options;
    options.helperPath = platform::smbHelperPath();
    options.port = server.port();
    platform::SmbVolumes shares(options);
    platform::LocalVolumes local;
    platform::VolumeRouter router(local, &shares);
    test::TestEnv t;
    t.env().setVolumes(&router);
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    servers::StatusServers statusServers(ctx);
    const quint16 webPort = test::freePort();
    ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", "2");
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    const QString unc = server.unc("data");
    ctx.Resources.ResourceAdd(unc, "Frozen", 10);
    statusServers.WebInit();
    ctx.pollCycle.setPollTimerEnabled(false);

    ctx.pollCycle.PollAll();  // the share answers
    ASSERT_EQ(ctx.Resources.at(1).CurrentMB, 32);

    ASSERT_TRUE(server.pause());
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> pageAt{-1};
    auto page = std::async(std::launch::async, [&] {
        QThread::msleep(500);
        const QByteArray got = test::blockingFetch(webPort);
        pageAt = clock.elapsed();
        return got;
    });
    ctx.pollCycle.PollAll();
    const qint64 cycle = clock.elapsed();
    const QByteArray during = page.get();

    EXPECT_GE(cycle, 2000);
    EXPECT_LT(cycle, 2000 + platform::SmbVolumes::kGraceMs + 3000);
    EXPECT_TRUE(during.contains("Polling...")) << during.left(400).toStdString();
    EXPECT_TRUE(during.endsWith("-->"));
    EXPECT_LT(pageAt.load(), cycle);  // served while the cycle waited for the share
    EXPECT_EQ(ctx.Resources.at(1).CurrentMB, -1);
    EXPECT_TRUE(ctx.poll.StatusXml.contains("<status><![CDATA[-1]]> </status>"));

    // The cycle's check of the server found it silent and started no call for the share: a
    // measurement of it now waits one time-out, no more.
    clock.restart();
    platform::VolumeError why{};
    EXPECT_EQ(ctx.probe.FreeSpaceMB(unc, &why), -1);
    EXPECT_EQ(why, platform::VolumeError::TimedOut);
    EXPECT_LT(clock.elapsed(), 2000 + platform::SmbVolumes::kGraceMs + 1000);

    // Once the server answers again, so does the share.
    ASSERT_TRUE(server.resume());
    qint32 mb = -1;
    for (int i = 0; i < 100 && mb != 32; ++i) {
        QThread::msleep(100);
        mb = ctx.probe.FreeSpaceMB(unc);
    }
    EXPECT_EQ(mb, 32);
}

}  // namespace
