#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>

#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen::platform;

TEST(PosixFileStore, AtomicReplaceKeepsOldFileOnFailureAndLeavesNoTemporaries) {
    QTemporaryDir dir;
    PosixFileStore files;
    const QString path = dir.path() + "/Torvalen.unc";
    ASSERT_TRUE(files.writeAtomically(path, "one", 0644).ok());
    ASSERT_TRUE(files.writeAtomically(path, "two", 0600).ok());
    EXPECT_EQ(torvalen::test::readFile(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Renaming onto a folder fails: the previous content of the folder stays, no temporary left.
    const QString folderPath = dir.path() + "/sub";
    ASSERT_TRUE(QDir().mkdir(folderPath));
    const PlatformError err = files.writeAtomically(folderPath, "x", 0644);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"Torvalen.unc"}));
}

TEST(PosixFileStore, FullDiskIsReportedAndPreviousFileSurvives) {
    torvalen::test::TmpfsVolume volume(64 * 1024);
    if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    PosixFileStore files;
    const QString path = volume.path() + "/Torvalen.unc";
    ASSERT_TRUE(files.writeAtomically(path, QByteArray(20000, 'a'), 0644).ok());
    const PlatformError err = files.writeAtomically(path, QByteArray(200000, 'b'), 0644);
    EXPECT_EQ(err.code, 61);
    EXPECT_EQ(err.message, "Disk full");
    EXPECT_EQ(torvalen::test::readFile(path), QByteArray(20000, 'a'));
    EXPECT_EQ(QDir(volume.path()).entryList(QDir::Files), QStringList({"Torvalen.unc"}));
}

TEST(PosixFileStore, ErrnoConversion) {
    EXPECT_EQ(fileErrorFromErrno(ENOSPC).code, 61);
    EXPECT_EQ(fileErrorFromErrno(EACCES).code, 70);
    EXPECT_EQ(fileErrorFromErrno(ENOENT).code, 53);
    EXPECT_TRUE(fileErrorFromErrno(0).ok());
}
