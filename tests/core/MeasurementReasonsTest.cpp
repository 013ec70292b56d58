// The event-log lines about why resources cannot be measured, from real failures: a missing
// folder, a share refused for a wrong password and a share on a frozen server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "core/AgentContext.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

// The reason lines among everything reported since `from`.
QStringList reasonLines(const test::CaptureLog& log, qsizetype from) {
    QStringList out;
    for (qsizetype i = from; i < log.lines.size(); ++i) {
        const QString& l = log.lines[i];
        if (l.contains("cannot be measured") || l.contains("measured again")) out << l;
    }
    return out;
}

TEST(MeasurementReasons, OneLineWhenAResourceStartsFailingChangesReasonOrRecovers) {
    if (const QString why = test::SambaServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TmpfsVolume volume(32 * kMB);
    ASSERT_TRUE(volume.ok());
    test::SambaServer locked, frozen;
    locked.addShare("private", volume.path(), false);
    ASSERT_TRUE(locked.addUser("right-password")) << locked.error().toStdString();
    ASSERT_TRUE(locked.start()) << locked.error().toStdString();
    frozen.addShare("stalled", volume.path());
    ASSERT_TRUE(frozen.start()) << frozen.error().toStdString();
    ASSERT_NE(locked.port(), frozen.port());
    // Both servers are 127.0.0.1 to the cycle, on ports of their own: the locked share sorts
    // first, so that its server has answered before the frozen share stops it.

    QTemporaryDir folder;
    const QString credentials = folder.path() + "/smb-credentials";
    auto writeCredentials = [&](const QByteArray& password) {
        test::writeFile(credentials,
                        "username=" + locked.userName().toUtf8() + "\npassword=" + password + "\n");
        ::chmod(QFile::encodeName(credentials).constData(), 0600);
    };
    writeCredentials("wrong-password");

    // One volumes layer per server: each runs on its own port, the frozen one's as guest.
    platform::LocalVolumes local;
    auto shares = [&](quint16 port, const QString& credentialsFile) {
        platform::SmbVolumes::Options o;
        o.helperPath = platform::smbHelperPath();
        o.credentialsFile = credentialsFile;
        o.port = port;
        return std::make_unique<platform::SmbVolumes>(o);
    };
    auto lockedShares = shares(locked.port(), credentials);
    auto frozenShares = shares(frozen.port(), QString());  // as guest
    struct ByPort : platform::Volumes {
        platform::Volumes *local, *locked, *frozen;
        QString frozenUnc;
        platform::VolumeError query(const QString& path, platform::VolumeSpace* out) override {
            if (!platform::isSharePath(path)) return local->query(path, out);
            return (path == frozenUnc ? frozen : locked)->query(path, out);
        }
        void setTimeoutHint(int ms) override {
            locked->setTimeoutHint(ms);
            frozen->setTimeoutHint(ms);
        }
    } volumes;
    volumes.local = &local;
    volumes.locked = lockedShares.get();
    volumes.frozen = frozenShares.get();
    volumes.frozenUnc = frozen.unc("stalled");

    test::TestEnv t;
    t.env().setVolumes(&volumes);
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    // Long enough for a refused login on a busy machine, short enough for the frozen server.
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", "3");
    ctx.config.ConfigLoad();
    const QString missing = folder.path() + "/not-yet";
    ctx.Resources.ResourceAdd(volume.path(), "Fine", 1);
    ctx.Resources.ResourceAdd(missing, "Missing", 1);
    ctx.Resources.ResourceAdd(locked.unc("private"), "", 1);
    ctx.Resources.ResourceAdd(frozen.unc("stalled"), "Frozen", 1);
    ASSERT_TRUE(frozen.pause());

    ctx.pollCycle.PollAll();
    const QStringList first = reasonLines(log, 0);
    ASSERT_EQ(first.size(), 3) << first.join("\n").toStdString();
    EXPECT_TRUE(first.contains("WARNING: resource " + missing +
                               " (Missing) cannot be measured: "
                               "not found"));
    EXPECT_TRUE(first.contains("WARNING: resource " + locked.unc("private") +
                               " cannot be measured: access denied"));
    EXPECT_TRUE(
        first.contains("WARNING: resource " + frozen.unc("stalled") +
                       " (Frozen) cannot be measured: time-out, server 127.0.0.1 does not answer"));
    for (const QString& l : first)
        EXPECT_EQ(core::AgentContext::eventKindOf(l).type, platform::EventType::Warning);

    // Nothing changes: nothing more is said, also while the frozen call is still stuck and
    // once it has been given up and the share is asked (and times out) again.
    qsizetype mark = log.lines.size();
    ctx.pollCycle.PollAll();
    QThread::msleep(2000);
    ctx.pollCycle.PollAll();
    EXPECT_EQ(reasonLines(log, mark), QStringList());

    // The refused share's server stops answering as well: a new reason, one new line.
    mark = log.lines.size();
    ASSERT_TRUE(locked.pause());
    ctx.pollCycle.PollAll();
    EXPECT_EQ(reasonLines(log, mark),
              QStringList({"WARNING: resource " + locked.unc("private") +
                           " cannot be measured: time-out, server 127.0.0.1 does not answer"}));

    // Everything is mended: one information line each, then silence again.
    mark = log.lines.size();
    ASSERT_TRUE(QDir().mkpath(missing));
    writeCredentials("right-password");
    ASSERT_TRUE(locked.resume());
    ASSERT_TRUE(frozen.resume());
    for (int cycle = 0; cycle < 15 && reasonLines(log, mark).size() < 3; ++cycle) {
        QThread::msleep(500);
        ctx.pollCycle.PollAll();
    }
    const QStringList recovered = reasonLines(log, mark);
    const QString free = QString::number(ctx.probe.FreeSpaceMB(volume.path()));
    EXPECT_EQ(recovered.size(), 3) << recovered.join("\n").toStdString();
    EXPECT_TRUE(recovered.contains("Resource " + locked.unc("private") +
                                   " is measured again: " + free + " MB free"));
    EXPECT_TRUE(recovered.contains("Resource " + frozen.unc("stalled") +
                                   " (Frozen) is measured again: " + free + " MB free"));
    for (const QString& l : recovered) {
        EXPECT_TRUE(l.startsWith("Resource ")) << l.toStdString();
        EXPECT_EQ(core::AgentContext::eventKindOf(l).type, platform::EventType::Information);
    }
    mark = log.lines.size();
    ctx.pollCycle.PollAll();
    EXPECT_EQ(reasonLines(log, mark), QStringList());
}

}  // namespace
