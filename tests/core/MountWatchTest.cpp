// WatchMounts over a mount table set by the test: which mounts are watched, how the table's
// discovered entries follow the mounts, what the cycle, the list file and the setup model make
// of them. Real mounts in a mount namespace: tests/mounts.
#include "core/MountWatch.h"

#include <gtest/gtest.h>

#include "core/AgentContext.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

constexpr quint64 kMB = 1048576;

// A host's table: root, pseudo file systems, a second disk with a bind mount of one of its
// folders, images, read-only media, network and FUSE file systems, a mount hidden under another
// one mounted on the same point (and a mount below the hidden one), a blank in a mount point.
const QByteArrayList kHost = {
    "1 0 8:1 / / rw - ext4 /dev/sda1 rw",
    "2 1 0:5 / /proc rw - proc proc rw",
    "3 1 0:20 / /run rw - tmpfs tmpfs rw",
    "4 1 8:2 / /home rw - ext4 /dev/sda2 rw",
    "5 1 8:2 /anna/data /srv/d rw - ext4 /dev/sda2 rw",
    "6 1 7:0 / /snap/x ro - squashfs /dev/loop0 ro",
    "7 1 11:0 / /media/cd ro - iso9660 /dev/sr0 ro",
    "8 1 8:16 / /mnt/ro ro - ext4 /dev/sdb ro",
    "9 1 8:1 /var/lib/x /var/lib/x ro - ext4 /dev/sda1 rw",
    "10 1 0:40 / /mnt/nfs rw - nfs4 srv:/x rw",
    "11 1 0:41 / /mnt/ssh rw - fuse.sshfs u@h:/ rw",
    "12 1 8:33 / /mnt/ntfs rw - fuseblk /dev/sdc1 rw",
    "13 1 8:49 / /mnt/old rw - ext4 /dev/sdd1 rw",
    "14 13 8:50 / /mnt/old rw - xfs /dev/sdd2 rw",
    "15 13 8:65 / /mnt/old/sub rw - ext4 /dev/sde1 rw",
    "16 1 8:81 / /mnt/with\\040space rw - btrfs /dev/sdf1 rw",
};

QStringList paths(const QList<DiscoveredMount>& mounts) {
    QStringList out;
    for (const DiscoveredMount& m : mounts)
        out << m.path;
    return out;
}

}  // namespace

TEST(MountWatch, DiscoversTheRightMounts) {
    const QStringList defaults = {"/", "/home", "/mnt/ntfs", "/mnt/old", "/mnt/with space"};
    struct Case {
        const char* name;
        QString exclude, include;
        QStringList listed;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"defaults", "", "", {}, defaults},
        {"path pattern excluded", "/mnt/*", "", {}, {"/", "/home"}},
        {"types excluded", "xfs, fuseblk btrfs", "", {}, {"/", "/home"}},
        {"tmpfs asked for",
         "",
         "tmpfs",
         {},
         {"/", "/home", "/mnt/ntfs", "/mnt/old", "/mnt/with space", "/run"}},
        {"an image asked for by path",
         "",
         "/snap/*",
         {},
         {"/", "/home", "/mnt/ntfs", "/mnt/old", "/mnt/with space", "/snap/x"}},
        {"exclusion wins", "/snap/x", "/snap/*", {}, defaults},
        {"a listed path on a disk stands for it",
         "",
         "",
         {"/home/anna/docs"},
         {"/", "/mnt/ntfs", "/mnt/old", "/mnt/with space"}},
        {"a listed path in a bind mount too",
         "",
         "",
         {"/srv/d/x/"},
         {"/", "/mnt/ntfs", "/mnt/old", "/mnt/with space"}},
        {"a listed mount point",
         "",
         "",
         {"/mnt/old"},
         {"/", "/home", "/mnt/ntfs", "/mnt/with space"}},
        {"shares and relative paths stand for none",
         "",
         "",
         {"\\\\srv\\share", "relative"},
         defaults},
    };
    QList<platform::MountInfo> host = platform::parseMountInfo(kHost.join('\n'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths(discoverMounts(host, MountRules::parse(c.exclude, c.include), c.listed)),
                  c.expected);
    }
    // The file system of /home is watched once, under its shortest mount point; the second
    // disk's details are those of its mount.
    const QList<DiscoveredMount> found = discoverMounts(host, MountRules(), {});
    EXPECT_EQ(found[1].description(), "discovered ext4 on /dev/sda2");
    // A sandbox (ProtectSystem) makes every mount read-only on its own; the file systems are
    // still writable and watched the same.
    for (platform::MountInfo& m : host)
        m.mountOptions = "ro,nosuid";
    EXPECT_EQ(paths(discoverMounts(host, MountRules(), {})), defaults);
}

TEST(MountWatch, GlobsMatchAcrossFolders) {
    EXPECT_TRUE(globMatches("/mnt/*", "/mnt/a/b"));
    EXPECT_TRUE(globMatches("fuse.*", "fuse.sshfs"));
    EXPECT_FALSE(globMatches("fuse.*", "fuseblk"));
    EXPECT_TRUE(globMatches("/dev/sd[a-c]?", "/dev/sdb1"));
    EXPECT_FALSE(globMatches("/mnt", "/mnt/a"));
}

namespace {

class MountWatchAgent : public ::testing::Test {
protected:
    MountWatchAgent() : ctx(t.env()) {
        t.env().setMounts(&mounts);
        t.env().setVolumes(&volumes);
        mounts.set({"1 0 8:1 / / rw - ext4 /dev/sda1 rw", "4 1 8:2 / /data rw - ext4 /dev/sdb1 rw",
                    "5 1 8:3 / /backup rw - xfs /dev/sdc1 rw"});
        volumes.set("/", 900 * kMB, 1000 * kMB);
        volumes.set("/data", 50 * kMB, 2000 * kMB);
        volumes.set("/backup", 400 * kMB, 1000 * kMB);
        volumes.set("/srv/listed", 70 * kMB, 1000 * kMB);
        set("WatchMounts", "True");
        set("DefAlertMB", "True");
        set("DefAlertValue", "100");
        ctx.statusLog = &log;
        ctx.IsInteractive = false;
    }
    void set(const char* key, const QString& value) {
        ctx.settings.SettingWrite("TORVALEN", key, value);
    }
    void writeList(const QByteArray& lines) { test::writeFile(t.path("Torvalen.unc"), lines); }
    // path -> "alert level, discovered"
    QStringList table() const {
        QStringList out;
        for (int i = 1; i <= ctx.Resources.count(); ++i) {
            const ResourceEntry& e = ctx.Resources.at(i);
            out << QStringLiteral("%1 %2%3")
                       .arg(e.UNC)
                       .arg(e.AlertLevel)
                       .arg(e.Discovered ? " discovered" : "");
        }
        return out;
    }
    QStringList lines(const QString& part) const {
        QStringList out;
        for (const QString& l : log.lines)
            if (l.contains(part)) out << l;
        return out;
    }

    test::TestEnv t;
    test::FakeMountTable mounts;
    test::FakeVolumes volumes;
    AgentContext ctx;
    test::CaptureLog log;
};

}  // namespace

// The listed paths keep their own levels and descriptions, discovered mounts get the default
// alert level, the list file never holds them, and nothing is logged outside the service.
TEST_F(MountWatchAgent, ListedPathsWinAndDiscoveredOnesAreNeverSaved) {
    const QByteArray listed = "\"/srv/listed{CR}Listed{CR}7\"\r\n\"/data{CR}Data disk{CR}20\"\r\n";
    writeList(listed);
    ctx.config.ConfigLoad();
    // /srv/listed lies on the root file system: it stands for it.
    EXPECT_EQ(table(), QStringList({"/backup 100 discovered", "/data 20", "/srv/listed 7"}));
    EXPECT_EQ(ctx.Resources.at(1).Description, "discovered xfs on /dev/sdc1");
    ASSERT_TRUE(ctx.setup.save());
    // A save writes only what changed: the discovered mount is no change to the list.
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), listed);
    EXPECT_TRUE(log.lines.filter("WatchMounts").isEmpty());

    // Off: only the list.
    set("WatchMounts", "False");
    ctx.config.ConfigLoad();
    EXPECT_EQ(table(), QStringList({"/data 20", "/srv/listed 7"}));
}

// In the service: the mounts watched at the start, one that appears and one that goes are each
// one information line; the one that went is dropped, with no alert; the cycle marks the
// discovered ones everywhere it reports them.
TEST_F(MountWatchAgent, AppearingAndDisappearingMountsAreLoggedAndDroppedWithoutAlert) {
    ctx.config.ConfigLoad();
    ctx.mounts.startWatching();
    EXPECT_EQ(lines("WatchMounts:"),
              QStringList({"WatchMounts: / (ext4 on /dev/sda1) is watched",
                           "WatchMounts: /backup (xfs on /dev/sdc1) is watched",
                           "WatchMounts: /data (ext4 on /dev/sdb1) is watched"}));
    ctx.pollCycle.PollAll();
    // /data has 50 MB free, under the default level of 100 MB.
    EXPECT_TRUE(ctx.poll.AlertText.isEmpty());  // handed on and emptied
    const CycleReport& report = ctx.lastCycle;
    ASSERT_EQ(report.resources.size(), 3);
    EXPECT_TRUE(report.resources[2].discovered);
    EXPECT_TRUE(report.resources[2].inAlert);
    EXPECT_TRUE(ctx.poll.StatusXml.contains(
        "<AlertLevel><![CDATA[100]]></AlertLevel>\r\n<status><![CDATA[0]]> </status>\r\n"
        "<Discovered><![CDATA[1]]></Discovered>\r\n</resource>"));

    log.lines.clear();
    mounts.set({"1 0 8:1 / / rw - ext4 /dev/sda1 rw", "5 1 8:3 / /backup rw - xfs /dev/sdc1 rw",
                "6 1 8:4 / /new rw - ext4 /dev/sdd1 rw"});
    volumes.set("/new", 500 * kMB, 1000 * kMB);
    ctx.pollCycle.PollAll();
    EXPECT_EQ(lines("WatchMounts:"),
              QStringList({"WatchMounts: /data (ext4 on /dev/sdb1) was unmounted; it is no longer "
                           "watched",
                           "WatchMounts: /new (ext4 on /dev/sdd1) is mounted and watched"}));
    for (const QString& l : lines("WatchMounts:"))
        EXPECT_EQ(AgentContext::eventKindOf(l).type, platform::EventType::Information)
            << l.toStdString();
    EXPECT_EQ(table(),
              QStringList({"/ 100 discovered", "/backup 100 discovered", "/new 100 discovered"}));
    for (const ResourceReading& r : ctx.lastCycle.resources)
        EXPECT_FALSE(r.inAlert) << r.unc.toStdString();
    EXPECT_FALSE(ctx.poll.StatusXml.contains("/data"));
}

// The default alert level in percent means a share of each mount's size, as for a resource
// the setup window adds; a changed default reaches the discovered entries at the next load.
TEST_F(MountWatchAgent, PercentAlertLevelsFollowEachMountsSize) {
    set("DefAlertMB", "False");
    set("DefAlertValue", "10");
    ctx.config.ConfigLoad();
    ctx.pollCycle.PollAll();
    EXPECT_EQ(table(),
              QStringList({"/ 100 discovered", "/backup 100 discovered", "/data 200 discovered"}));
    ctx.config.ConfigLoad();  // the sizes measured are kept
    EXPECT_EQ(table(),
              QStringList({"/ 100 discovered", "/backup 100 discovered", "/data 200 discovered"}));
    set("DefAlertMB", "True");
    ctx.config.ConfigLoad();
    EXPECT_EQ(table(),
              QStringList({"/ 10 discovered", "/backup 10 discovered", "/data 10 discovered"}));
}

// The setup model shows discovered rows marked and never deletes them; keeping one writes it
// to the list file with its own alert level, after which it is a listed resource.
TEST_F(MountWatchAgent, SetupModelKeepsDiscoveredRows) {
    writeList("\"\\\\fs\\x{CR}Share{CR}7\"\r\n");
    ctx.config.ConfigLoad();
    ctx.setup.RefreshGrid();
    const QStringList rows = ctx.setup.gridRows().mid(0, 4);
    EXPECT_EQ(rows, QStringList({"/\t\t100\tdiscovered", "/backup\t\t100\tdiscovered",
                                 "/data\t\t100\tdiscovered", "\\\\fs\\x\t\t7"}));
    EXPECT_TRUE(ctx.setup.rowDiscovered(0));
    EXPECT_FALSE(ctx.setup.rowDiscovered(3));
    ctx.setup.deleteRows(0, 3);
    EXPECT_EQ(table(),
              QStringList({"/ 100 discovered", "/backup 100 discovered", "/data 100 discovered"}));
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), "");

    EXPECT_FALSE(ctx.setup.keepEntries({ctx.Resources.idAt(99)}));
    ASSERT_TRUE(ctx.setup.keepEntries(ctx.setup.idsOfRows(2, 2)));
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), "\"/data{CR}{CR}100\"\r\n");
    ctx.config.ConfigLoad();
    EXPECT_EQ(table(), QStringList({"/ 100 discovered", "/backup 100 discovered", "/data 100"}));
}

// A table that cannot be read is reported once and leaves the discovered entries as they are.
TEST_F(MountWatchAgent, UnreadableMountTableKeepsWhatWasFound) {
    ctx.config.ConfigLoad();
    mounts.failure = {70, "Permission denied"};
    ctx.config.ConfigLoad();
    ctx.config.ConfigLoad();
    EXPECT_EQ(lines("mount table cannot be read").size(), 1);
    EXPECT_EQ(table().size(), 3);
}
