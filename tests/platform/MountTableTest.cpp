#include "platform/MountTable.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace torvalen;
using platform::MountInfo;

// The kernel's lines: optional fields before the dash, octal escapes in paths, super options.
TEST(MountTable, ParsesMountInfoLines) {
    const QByteArray text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "36 22 259:3 /data /srv/my\\040data\\134x ro,nosuid shared:4 master:2 - xfs "
        "/dev/nvme0n1p3 rw,attr2\n"
        "40 22 7:0 / /snap/core ro - squashfs /dev/loop0 ro\n"
        "broken line\n"
        "41 22 x:0 / /bad rw - ext4 /dev/x rw\n"
        "42 22 0:50 / /no-super rw - tmpfs tmpfs\n"
        "43 22 0:51 / /no-dash rw shared:9 tmpfs tmpfs rw\n";
    const QList<MountInfo> m = platform::parseMountInfo(text);
    ASSERT_EQ(m.size(), 4);
    EXPECT_EQ(m[0].id, 22);
    EXPECT_EQ(m[0].parentId, 1);
    EXPECT_EQ(m[0].mountPoint, "/");
    EXPECT_EQ(m[0].type, "ext4");
    EXPECT_EQ(m[0].source, "/dev/sda1");
    EXPECT_FALSE(m[0].fileSystemReadOnly());
    EXPECT_EQ(m[1].device(), (quint64(259) << 32) | 3);
    EXPECT_EQ(m[1].root, "/data");
    EXPECT_EQ(m[1].mountPoint, "/srv/my data\\x");
    EXPECT_EQ(m[1].mountOptions, "ro,nosuid");
    // A read-only bind of a writable file system is not read-only media.
    EXPECT_FALSE(m[1].fileSystemReadOnly());
    EXPECT_TRUE(m[2].fileSystemReadOnly());
    EXPECT_EQ(m[3].mountPoint, "/no-super");
    EXPECT_EQ(m[3].superOptions, "");
}

// The process's own table: its root is in it, and the change descriptor is there to poll.
TEST(MountTable, ReadsTheProcessTable) {
    platform::LinuxMountTable table;
    QList<MountInfo> mounts;
    ASSERT_TRUE(table.read(&mounts).ok());
    EXPECT_TRUE(std::any_of(mounts.cbegin(), mounts.cend(),
                            [](const MountInfo& m) { return m.mountPoint == "/"; }));
    EXPECT_GE(table.changeDescriptor(), 0);
    EXPECT_EQ(table.changeDescriptor(), table.changeDescriptor());
}
