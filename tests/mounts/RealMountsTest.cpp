// WatchMounts with real mounts in the test program's own mount namespace: a tmpfs, an ext4 image
// on a loop device with a bind mount of it, a squashfs image; an agent that sees a mount come
// and go while it runs; the command line's view of the same mounts.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QProcess>

#include "MountNamespace.h"
#include "core/AgentContext.h"
#include "servers/StatusServers.h"
#include "support/TestSupport.h"
#include "tests/cli/Installation.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Counts alert mails as the real mail would be asked for them.
class CountingMail : public core::AlertMailLink {
public:
    explicit CountingMail(core::AgentContext& ctx) : ctx_(ctx) {}
    Outcome SendAlertMail() override {
        mails << ctx_.poll.AlertText;
        ctx_.poll.AlertText.clear();
        return Outcome::Sent;
    }
    QStringList mails;

private:
    core::AgentContext& ctx_;
};

class RealMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inOwnMountNamespace) GTEST_SKIP() << "needs root for a mount namespace";
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(mount({"-t", "tmpfs", "-o", "size=8m", "tmpfs"}, "t"));
        if (!run("mkfs.ext4", {"-q", "-F", path("img.ext4"), "16M"}))
            GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
        if (!mount({"-o", "loop", path("img.ext4")}, "e"))
            GTEST_SKIP() << "no loop device to mount an image on";
        ASSERT_TRUE(mount({"--bind", path("e")}, "e-bind"));
        QDir().mkpath(path("content"));
        test::writeFile(path("content/file"), "x");
        if (!run("mksquashfs", {path("content"), path("img.sqfs"), "-quiet", "-noappend"}))
            GTEST_SKIP() << "mksquashfs (squashfs-tools) is missing";
        ASSERT_TRUE(mount({"-t", "squashfs", "-o", "loop", path("img.sqfs")}, "s"));
    }
    void TearDown() override {
        for (qsizetype i = mounted_.size() - 1; i >= 0; --i)
            run("umount", {"-l", mounted_[i]});
    }
    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    // Mounts on a new folder `name` of the test's folder.
    bool mount(const QStringList& args, const QString& name) {
        QDir().mkpath(path(name));
        if (!run("mount", args + QStringList{path(name)})) return false;
        mounted_ << path(name);
        return true;
    }
    // The paths of the test's folder among `paths`, relative to it.
    QStringList ours(const QStringList& paths) const {
        QStringList out;
        for (const QString& p : paths)
            if (p.startsWith(dir_.path() + "/")) out << p.mid(dir_.path().size() + 1);
        out.sort();
        return out;
    }

    QTemporaryDir dir_;
    QStringList mounted_;
};

// The tmpfs (asked for) and the ext4 image are watched, the image once under its shorter mount
// point, the squashfs image not; the cycle measures the tmpfs exactly, and a listed path inside
// the image keeps its own alert level, standing for the image.
TEST_F(RealMounts, RightMountsAreWatchedOnceAndListedPathsKeepTheirLevels) {
    test::TestEnv t;
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    ctx.settings.SettingWrite("TORVALEN", "WatchMounts", "True");
    ctx.settings.SettingWrite("TORVALEN", "WatchMountsInclude", "tmpfs");
    ctx.settings.SettingWrite("TORVALEN", "DefAlertMB", "True");
    ctx.settings.SettingWrite("TORVALEN", "DefAlertValue", "1");
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    QStringList discovered;
    for (int i = 1; i <= ctx.Resources.count(); ++i)
        discovered << ctx.Resources.at(i).UNC;
    EXPECT_EQ(ours(discovered), QStringList({"e", "t"}));
    ctx.pollCycle.PollAll();
    bool tmpfsMeasured = false;
    for (const core::ResourceReading& r : ctx.lastCycle.resources) {
        if (r.unc != path("t")) continue;
        tmpfsMeasured = true;
        EXPECT_EQ(r.totalBytes, 8 * kMB);
        EXPECT_TRUE(r.discovered);
        EXPECT_EQ(r.description, "discovered tmpfs on tmpfs");
        EXPECT_FALSE(r.inAlert);
    }
    EXPECT_TRUE(tmpfsMeasured);

    // A listed folder in the bind mount of the image: it measures the image, with its level.
    QDir().mkpath(path("e/sub"));
    test::writeFile(t.path("Torvalen.unc"),
                    ("\"" + path("e-bind/sub") + "{CR}Listed{CR}123456\"\r\n").toUtf8());
    ctx.pollCycle.PollAll();
    QStringList listed, inAlert;
    for (const core::ResourceReading& r : ctx.lastCycle.resources) {
        if (!r.discovered) listed << QStringLiteral("%1 %2").arg(r.unc).arg(r.alertLevelMB);
        if (r.inAlert) inAlert << r.unc;
        EXPECT_NE(r.unc, path("e"));
    }
    EXPECT_EQ(listed, QStringList({path("e-bind/sub") + " 123456"}));
    EXPECT_EQ(ours(inAlert), QStringList({"e-bind/sub"}));
}

// The agent sees a mount come while it runs, measures it within 5 s and logs it; unmounted, it
// is dropped and logged, and no alert follows. The status page shows it meanwhile.
TEST_F(RealMounts, AgentWatchesAMountAddedWhileItRunsAndDropsItUnmounted) {
    test::TestEnv t;
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    CountingMail mail(ctx);
    ctx.alertMail = &mail;
    servers::StatusServers servers(ctx);
    const quint16 webPort = test::freePort();
    ctx.settings.SettingWrite("TORVALEN", "WebPort", webPort);
    ctx.settings.SettingWrite("TORVALEN", "PollInterval", 30000);  // no cycle of the timer's
    ctx.settings.SettingWrite("TORVALEN", "WatchMounts", "True");
    // The tmpfs to come, not the machine's.
    ctx.settings.SettingWrite("TORVALEN", "WatchMountsInclude", path("late"));
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    servers.WebInit();
    ASSERT_TRUE(ctx.pollCycle.pollTimerEnabled());
    ctx.mounts.startWatching();
    ctx.pollCycle.PollAll();
    auto logged = [&](const QString& part) {
        return !log.lines.filter(path("late")).filter(part).isEmpty();
    };
    auto measured = [&] {
        for (const core::ResourceReading& r : ctx.lastCycle.resources)
            if (r.unc == path("late") && r.totalBytes == 16 * kMB) return true;
        return false;
    };

    ASSERT_TRUE(mount({"-t", "tmpfs", "-o", "size=16m", "late"}, "late"));
    EXPECT_TRUE(test::waitFor(measured, 5000)) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(logged("(tmpfs on late) is mounted and watched"));
    const QByteArray page = test::fetch(webPort).data;
    EXPECT_TRUE(page.contains("<TR><TD>" + path("late").toUtf8() + "</TD><TD ALIGN=RIGHT>16</TD>"))
        << page.toStdString();

    ASSERT_TRUE(run("umount", {path("late")}));
    mounted_.removeAll(path("late"));
    EXPECT_TRUE(test::waitFor([&] { return !measured(); }, 5000));
    EXPECT_TRUE(logged("was unmounted; it is no longer watched"));
    for (const core::ResourceReading& r : ctx.lastCycle.resources) {
        if (r.unc.startsWith(dir_.path())) {
            EXPECT_FALSE(r.inAlert) << r.unc.toStdString();
        }
    }
    for (const QString& m : mail.mails)
        EXPECT_FALSE(m.contains(dir_.path())) << m.toStdString();
    // Every WatchMounts line is information.
    for (const QString& line : log.lines.filter("WatchMounts"))
        EXPECT_EQ(core::AgentContext::eventKindOf(line).type, platform::EventType::Information);
}

// The command line sees what the agent would: the settings set there, the discovered mounts
// marked in `resources`, and the list file without them.
TEST_F(RealMounts, CommandLineShowsDiscoveredMountsMarked) {
    test::Installation inst;
    test::Answer a = inst.run({"settings", "set", "WatchMounts", "yes"});
    EXPECT_NE(a.exitCode, 0) << a.dump();
    a = inst.run(
        {"settings", "set", "WatchMounts", "True", "WatchMountsInclude", "tmpfs, /nothing*"});
    ASSERT_EQ(a.exitCode, 0) << a.dump();
    a = inst.run({"resources", "add", path("t"), "--alert", "3"});
    ASSERT_EQ(a.exitCode, 0) << a.dump();
    a = inst.run({"resources", "--json"});
    ASSERT_EQ(a.exitCode, 0) << a.dump();
    QStringList discovered, listed;
    for (const QJsonValue& v : a.json()["resources"].toArray()) {
        const QString p = v["path"].toString();
        (v["discovered"].toBool() ? discovered : listed) << p;
    }
    EXPECT_EQ(ours(discovered), QStringList({"e"}));
    EXPECT_EQ(ours(listed), QStringList({"t"}));
    a = inst.run({"resources"});
    EXPECT_TRUE(a.text().contains(path("e") + " (discovered)")) << a.dump();
    EXPECT_EQ(test::readFile(inst.file("Torvalen.unc")),
              ("\"" + path("t") + "{CR}{CR}3\"\r\n").toUtf8());
}

}  // namespace
