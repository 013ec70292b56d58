#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A write killed halfway leaves its temporary; the next write removes every temporary of that
// file which no process holds, and leaves alone those of writers still at work.
TEST(PosixFileStore, TemporariesOfKilledWritersAreRemoved) {
    QTemporaryDir dir;
    PosixFileStore files;
    const QString path = dir.path() + "/Torvalen.unc";
    torvalen::test::writeFile(path, "one");
    // A writer killed in the middle of its write: a child that takes a temporary the way a
    // writer does and is killed with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QByteArray tmpl = QFile::encodeName(path) + ".tmp-XXXXXX";
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "half", 4) != 4) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // A writer still at work in this process, and one older leftover of another file.
    const QByteArray busy = QFile::encodeName(path) + ".tmp-busy01";
    const int busyFd = ::open(busy.constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(busyFd, 0);
    ASSERT_EQ(::flock(busyFd, LOCK_EX), 0);
    torvalen::test::writeFile(dir.path() + "/hklm.reg.tmp-other1", "not ours");
    // Wait (bounded) until the child holds its temporary, then kill it.
    for (int i = 0; i < 500 && QDir(dir.path()).entryList({"Torvalen.unc.tmp-*"}).size() < 2; ++i)
        ::usleep(10000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(QDir(dir.path()).entryList({"Torvalen.unc.tmp-*"}).size(), 2);

    ASSERT_TRUE(files.writeAtomically(path, "two", 0644).ok());
    EXPECT_EQ(torvalen::test::readFile(path), "two");
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left,
              QStringList({"Torvalen.unc", "Torvalen.unc.tmp-busy01", "hklm.reg.tmp-other1"}));
    ::close(busyFd);
}
