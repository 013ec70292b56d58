// Files in folders others may write, as a member of the group would prepare them: a symbolic
// link or a hard link to a 0600 file of another user, a FIFO, a file of another user, a file
// too large. Each is refused with one line and neither read, renamed nor written.
#include "platform/TrustedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen::platform;
using torvalen::test::readFile;
using torvalen::test::writeFile;

namespace {

constexpr uid_t kOther = 65534;  // a user that owns nothing in the test's folders
const QByteArray kSecret = "the other user's secret\n";

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

struct stat lstatOf(const QString& path) {
    struct stat st {};
    ::lstat(native(path).constData(), &st);
    return st;
}

// The other user's private file, in a folder of its own.
QString makeSecret(const QTemporaryDir& elsewhere) {
    const QString target = elsewhere.path() + "/private";
    writeFile(target, kSecret);
    ::chmod(native(target).constData(), 0600);
    [[maybe_unused]] const int rc = ::chown(native(target).constData(), kOther, kOther);
    return target;
}

struct Kind {
    const char* name;
    const char* what;  // the reason the refusal gives
    std::function<bool(const QString& name, const QString& secret)> make;
};

const Kind kKinds[] = {
    {"symlink", "it is a symbolic link",
     [](const QString& n, const QString& s) { return QFile::link(s, n); }},
    {"hard link", "it has 2 hard links",
     [](const QString& n, const QString& s) {
         return ::link(native(s).constData(), native(n).constData()) == 0;
     }},
    {"fifo", "it is a FIFO",
     [](const QString& n, const QString&) { return ::mkfifo(native(n).constData(), 0660) == 0; }},
    {"foreign owner", "it belongs to the user",
     [](const QString& n, const QString&) {
         writeFile(n, kSecret);
         ::chmod(native(n).constData(), 0600);
         return ::chown(native(n).constData(), kOther, kOther) == 0;
     }},
};

}  // namespace

class TrustedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    }
};

// Every operation on every kind of untrusted name: refused with one line naming the file, the
// reason and the remedy; the name and its target stay exactly as they were, no copy is made.
TEST_F(TrustedFileTest, UntrustedNamesAreRefusedAndLeftAlone) {
    const FileTrust trust = FileTrust::processUser();
    struct Op {
        const char* name;
        std::function<PlatformError(const QString& path)> run;
    } ops[] = {
        {"read",
         [&](const QString& p) {
             QByteArray got;
             const PlatformError e = TrustedFile::read(p, trust, 1 << 20, &got);
             EXPECT_TRUE(got.isEmpty());
             return e;
         }},
        {"save", [&](const QString& p) { return TrustedFile::save(p, "new", 0600, trust); }},
        {"set aside",
         [&](const QString& p) { return TrustedFile::setAside(p, p + ".corrupt", trust, true); }},
        {"append",
         [&](const QString& p) {
             TrustedFile f;
             return TrustedFile::openForAppending(p, trust, 0600, &f);
         }},
        {"file store write",
         [&](const QString& p) { return PosixFileStore(trust).writeAtomically(p, "new", 0644); }},
        {"file store append",
         [&](const QString& p) { return PosixFileStore(trust).append(p, "new", 0644); }},
    };
    for (const Kind& kind : kKinds) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(kind.name) + " / " + op.name);
            QTemporaryDir folder, elsewhere;
            const QString secret = makeSecret(elsewhere);
            const QString name = folder.path() + "/alert.state";
            ASSERT_TRUE(kind.make(name, secret));
            const struct stat before = lstatOf(name);
            const struct stat targetBefore = lstatOf(secret);

            const PlatformError e = op.run(name);
            EXPECT_TRUE(e.refused);
            EXPECT_FALSE(e.message.contains('\n'));
            EXPECT_TRUE(e.message.startsWith(name + " was refused: " + kind.what))
                << e.message.toStdString();
            EXPECT_TRUE(
                e.message.contains("It is neither read nor changed; put a regular file of "
                                   "the user root with no other name in its place, or "
                                   "remove it."))
                << e.message.toStdString();

            const struct stat after = lstatOf(name);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            const struct stat targetAfter = lstatOf(secret);
            EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode);
            EXPECT_EQ(targetAfter.st_uid, kOther);
            EXPECT_EQ(targetAfter.st_mtim.tv_nsec, targetBefore.st_mtim.tv_nsec);
            EXPECT_EQ(readFile(secret), kSecret);
            EXPECT_EQ(QDir(folder.path())
                          .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System |
                                     QDir::Hidden),
                      QStringList{"alert.state"});
        }
    }
}

// A dangling link is not followed by a creating open either.
TEST_F(TrustedFileTest, CreatingNeverFollowsADanglingLink) {
    const FileTrust trust = FileTrust::processUser();
    QTemporaryDir folder, elsewhere;
    const QString name = folder.path() + "/eventlog.jsonl";
    const QString target = elsewhere.path() + "/created-by-root";
    ASSERT_TRUE(QFile::link(target, name));
    TrustedFile f;
    EXPECT_TRUE(TrustedFile::openForAppending(name, trust, 0600, &f).refused);
    EXPECT_TRUE(TrustedFile::save(name, "x", 0600, trust).refused);
    EXPECT_FALSE(QFile::exists(target));
}

// Trusted files: the process's own and, when the trust names one, those of its group; a size
// bound; exact modes; an aside copy that keeps the original's owner and mode.
TEST_F(TrustedFileTest, TrustedFilesAreReadSavedAndKeptAside) {
    QTemporaryDir folder;
    const QString name = folder.path() + "/forecast.state";
    FileTrust trust = FileTrust::processUser();

    ASSERT_TRUE(TrustedFile::save(name, "first", 0640, trust).ok());
    EXPECT_EQ(lstatOf(name).st_mode & 07777, 0640u);
    QByteArray got;
    ASSERT_TRUE(TrustedFile::read(name, trust, 5, &got).ok());
    EXPECT_EQ(got, "first");
    const PlatformError large = TrustedFile::read(name, trust, 4, &got);
    EXPECT_TRUE(large.refused);
    EXPECT_TRUE(large.message.contains("it is larger than 4 bytes"));
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(TrustedFile::read(folder.path() + "/missing", trust, 10, &got).code, 53);

    // A member's file in the group is trusted through the group; another group's is not.
    ASSERT_EQ(::chown(native(name).constData(), kOther, 4242), 0);
    EXPECT_TRUE(TrustedFile::read(name, trust, 100, &got).refused);
    trust.group = 4242;
    ASSERT_TRUE(TrustedFile::read(name, trust, 100, &got).ok());
    EXPECT_EQ(got, "first");

    // Kept aside by rename: the same file, its owner and mode as they were.
    const struct stat original = lstatOf(name);
    ASSERT_TRUE(TrustedFile::setAside(name, name + ".corrupt", trust, true).ok());
    const struct stat aside = lstatOf(name + ".corrupt");
    EXPECT_EQ(aside.st_ino, original.st_ino);
    EXPECT_EQ(aside.st_uid, kOther);
    EXPECT_EQ(aside.st_mode, original.st_mode);
    EXPECT_FALSE(QFile::exists(name));
    // Without replacing, an earlier copy stays.
    ASSERT_TRUE(TrustedFile::save(name, "second", 0600, trust).ok());
    EXPECT_EQ(TrustedFile::setAside(name, name + ".corrupt", trust, false).code, 58);
    EXPECT_EQ(readFile(name + ".corrupt"), "first");

    // Appending creates the file with its mode and adds to it.
    const QString log = folder.path() + "/eventlog.jsonl";
    for (const char* line : {"a\n", "b\n"}) {
        TrustedFile f;
        ASSERT_TRUE(TrustedFile::openForAppending(log, trust, 0600, &f).ok());
        ASSERT_EQ(::write(f.fd(), line, 2), 2);
    }
    EXPECT_EQ(readFile(log), "a\nb\n");
    EXPECT_EQ(lstatOf(log).st_mode & 07777, 0600u);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({"eventlog.jsonl", "forecast.state", "forecast.state.corrupt"}));
}
