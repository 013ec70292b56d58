/*
 * Tests the SMB volume layer: how UNC paths become percent-encoded smb URLs, how statvfs figures
 * become byte counts, how errno values become reasons, the framed message protocol to the helper,
 * credentials files, and the life of helper processes. The helper tests compare the child list
 * read from /proc before and after, to show no process outlives a query. They also time queries
 * against the time-out hint plus SmbVolumes::kGraceMs. The last test needs a local Samba server
 * and skips itself when SambaServer::unavailable() gives a reason.
 */
#include "platform/SmbVolumes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <future>

#include "platform/LinuxEnv.h"
#include "platform/ServerCheck.h"
#include "platform/SmbCredentials.h"
#include "platform/SmbProtocol.h"
#include "support/SambaServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

using namespace torvalen::platform;

namespace {

// Each good path must give exactly the listed URL. Backslashes and slashes both separate parts,
// and trailing separators vanish. Non-ASCII text is UTF-8 percent-encoded, and every character
// with a meaning in a URL (@ : ? = ; #) is escaped so it stays part of the server or folder name.
// The percent sign is escaped too, so "a%2Fb" becomes "a%252Fb" and no slash appears after one
// decoding.
TEST(SmbVolumes, UrlKeepsEveryPartOfThePathAsData) {
    const struct {
        QString path;
        QByteArray url;
    } good[] = {
        {"\\\\srv\\share", "smb://srv/share"},
        {"\\\\srv\\share\\", "smb://srv/share"},
        {"\\\\srv/share/dir", "smb://srv/share/dir"},
        {"\\\\srv\\my share\\sub dir", "smb://srv/my%20share/sub%20dir"},
        {QString::fromUtf8("\\\\srv\\Données\\Ørsted"), "smb://srv/Donn%C3%A9es/%C3%98rsted"},
        // Characters that would otherwise name a user, a port, options or another share.
        {"\\\\evil@other\\share", "smb://evil%40other/share"},
        {"\\\\srv:139\\share", "smb://srv%3A139/share"},
        {"\\\\srv\\share?x=1", "smb://srv/share%3Fx%3D1"},
        {"\\\\dom;user:pw@srv\\a", "smb://dom%3Buser%3Apw%40srv/a"},
        {"\\\\srv\\a%2Fb\\c#d", "smb://srv/a%252Fb/c%23d"},
        // Folders resolve inside the share and never climb out of it.
        {"\\\\srv\\share\\a\\..\\..\\..\\b\\.", "smb://srv/share/b"},
    };
    for (const auto& c : good) {
        QByteArray url;
        // Streaming the path after the check makes a failing row name itself in the test output.
        EXPECT_TRUE(SmbVolumes::urlForPath(c.path, &url)) << c.path.toStdString();
        EXPECT_EQ(url, c.url) << c.path.toStdString();
    }
    // Every one of these must be refused. They cover a server with no share, an empty server or
    // share, "." or ".." as server or share, a drive-letter path, a Unix path, and a NUL character
    // inside the share name.
    const QString bad[] = {
        "\\\\srv",     "\\\\srv\\",     "\\\\\\share",
        "\\\\srv\\..", "\\\\..\\share", "\\\\.\\share",
        "C:\\x",       "/srv/share",    QString("\\\\srv\\sh") + QChar(0) + "are",
    };
    for (const QString& path : bad) {
        QByteArray url;
        EXPECT_FALSE(SmbVolumes::urlForPath(path, &url)) << path.toStdString();
    }
}

// The rows fix the arithmetic. With noUnix in the last field, the first two fields multiply into
// the unit: 512 * 2 = 1024 bytes. Then the third field times the unit is totalBytes, the fourth is
// totalFree and the fifth is freeToCaller, so 30000 * 1024 is free to the caller. With 0 in the
// last field, the first field alone is the unit, so 40 * 4096 is free.
TEST(SmbVolumes, StatvfsFieldsBecomeBytes) {
    // Marks the rows that carry sector counts; rows with 0 in that place use the block size alone.
    constexpr unsigned long long noUnix = 1ull << 30;
    const struct {
        SmbStatvfs st;
        VolumeError error;
        quint64 free, total, totalFree;
    } cases[] = {
        // Samba over SMB2/3: 512-byte sectors, 2 sectors per unit.
        {{512, 2, 65536, 40000, 30000, noUnix},
         VolumeError::None,
         30000ull * 1024,
         65536ull * 1024,
         40000ull * 1024},
        // A Windows NTFS volume: 4 KiB clusters of 8 sectors.
        {{512, 8, 1000, 10, 10, noUnix}, VolumeError::None, 40960, 4096000, 40960},
        // Unix extensions: the block size alone.
        {{4096, 0, 100, 50, 40, 0}, VolumeError::None, 40 * 4096, 100 * 4096, 50 * 4096},
        // No size information at all.
        {{512, 2, 0, 0, 0, noUnix}, VolumeError::Other, 0, 0, 0},
        {{0, 0, 10, 5, 5, 0}, VolumeError::Other, 0, 0, 0},
        // Absurd figures saturate rather than wrap.
        {{1ull << 40, 1ull << 20, 1ull << 20, 1, 1, noUnix},
         VolumeError::None,
         1ull << 60,
         ~0ull,
         1ull << 60},
    };
    // All three outputs are checked even when the call fails, so a failing conversion must leave
    // every byte count at zero.
    for (const auto& c : cases) {
        VolumeSpace space;
        // Printing blocks identifies the failing row, since the rows differ in that field.
        EXPECT_EQ(SmbVolumes::spaceFromStatvfs(c.st, &space), c.error) << c.st.blocks;
        EXPECT_EQ(space.freeToCaller, c.free) << c.st.blocks;
        EXPECT_EQ(space.totalBytes, c.total) << c.st.blocks;
        EXPECT_EQ(space.totalFree, c.totalFree) << c.st.blocks;
    }
}

// Several errno values fold into each reason. ENOTDIR and EINVAL count as NotFound like ENOENT,
// refusal, an unreachable host and a reset all count as Unreachable, and an unlisted code such as
// ENOMEM falls to Other.
TEST(SmbVolumes, ErrnoBecomesAReason) {
    const struct {
        int err;
        VolumeError reason;
    } cases[] = {
        {ENOENT, VolumeError::NotFound},          {ENOTDIR, VolumeError::NotFound},
        {EINVAL, VolumeError::NotFound},          {EACCES, VolumeError::AccessDenied},
        {EPERM, VolumeError::AccessDenied},       {ETIMEDOUT, VolumeError::TimedOut},
        {ECONNREFUSED, VolumeError::Unreachable}, {EHOSTUNREACH, VolumeError::Unreachable},
        {ECONNRESET, VolumeError::Unreachable},   {ENOMEM, VolumeError::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmbVolumes::errorFromErrno(c.err), c.reason) << c.err;
}

TEST(SmbProtocol, MessagesCarryAnyBytesAndRejectGarbage) {
    namespace smb = torvalen::platform::smb;
    // The fields include an embedded NUL, an empty string and a newline with "=", so the framing
    // cannot rely on separators inside the data.
    const std::vector<std::string> fields = {"statvfs", std::string("a\0b", 3), "", "p=w\n"};
    const std::string one = smb::encodeMessage(fields);
    // Fed byte by byte, then two messages back to back.
    std::string buffer;
    std::vector<std::string> got;
    // Every strict prefix of the message must report Incomplete. The reader can then append bytes
    // as they arrive and retry.
    for (std::size_t i = 0; i + 1 < one.size(); ++i) {
        buffer += one[i];
        ASSERT_EQ(smb::takeMessage(buffer, &got), smb::Take::Incomplete);
    }
    buffer += one.back();
    // The first message is now complete and a second copy follows it. Each takeMessage call must
    // consume exactly one message, and the buffer empties only after the second.
    buffer += one;
    ASSERT_EQ(smb::takeMessage(buffer, &got), smb::Take::Message);
    EXPECT_EQ(got, fields);
    ASSERT_EQ(smb::takeMessage(buffer, &got), smb::Take::Message);
    EXPECT_TRUE(buffer.empty());

    std::string huge("\x7f\xff\xff\xff", 4);
    // Only four bytes are present, yet the answer must be Malformed at once, not Incomplete, so
    // this input is never waited on.
    EXPECT_EQ(smb::takeMessage(huge, &got), smb::Take::Malformed);
    std::string overrun = std::string("\0\0\0\x05\0\0\0\x09x", 9);
    // A message whose contents do not fit its own framing is rejected rather than read past.
    EXPECT_EQ(smb::takeMessage(overrun, &got), smb::Take::Malformed);

    smb::StatvfsRequest request;
    request.url = "smb://srv/share";
    request.user = "u";
    request.password = "p";
    smb::StatvfsRequest back;
    // A request round-trips through toFields and fromFields with its URL and password intact.
    ASSERT_TRUE(smb::StatvfsRequest::fromFields(request.toFields(), &back));
    EXPECT_EQ(back.url, request.url);
    EXPECT_EQ(back.password, "p");
    auto wrong = request.toFields();
    // Field 5 must be a plain number, so text such as "10s" makes the whole request invalid.
    wrong[5] = "10s";
    EXPECT_FALSE(smb::StatvfsRequest::fromFields(wrong, &back));
    wrong = request.toFields();
    // Field 6 has an upper bound below 70000, and a value past it invalidates the request.
    wrong[6] = "70000";
    EXPECT_FALSE(smb::StatvfsRequest::fromFields(wrong, &back));
    // A list holding only the command name lacks the required fields and is refused.
    EXPECT_FALSE(smb::StatvfsRequest::fromFields({"statvfs"}, &back));
}

TEST(SmbCredentials, ReadsMountCifsFiles) {
    // The parser reads mount.cifs style lines. It takes CRLF endings, trims leading blanks and
    // splits only at the first "=". Comment lines and lines without "=" are ignored.
    const SmbCredentials c = SmbCredentials::parse(
        "username=monitor\r\n"
        "  password=se=cret \r\n"
        "\tdomain=EXAMPLE\n"
        "# comment=ignored\n"
        "garbage\n");
    EXPECT_EQ(c.user, "monitor");
    EXPECT_EQ(c.password, "se=cret ");  // everything after the first "=", blanks included
    EXPECT_EQ(c.domain, "EXAMPLE");
    const SmbCredentials d =
        SmbCredentials::parse(QString::fromUtf8("USER=Åse\npass=x\nworkgroup=W\n").toUtf8());
    EXPECT_EQ(d.user, QString::fromUtf8("Åse"));
    EXPECT_EQ(d.password, "x");
    EXPECT_EQ(d.domain, "");
    // A file with a password but no user name counts as a guest login.
    EXPECT_TRUE(SmbCredentials::parse("password=only\n").isGuest());
}

TEST(SmbCredentials, FilesOthersCanReadAreRefused) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/smb-credentials";
    SmbCredentials c;
    QString detail;
    QByteArray state;
    // An absent file gives Missing, not an error.
    EXPECT_EQ(SmbCredentials::load(path, &c, &detail, &state), SmbCredentials::Load::Missing);

    torvalen::test::writeFile(path, "username=u\npassword=topsecret\n");
    const QByteArray native = QFile::encodeName(path);
    const struct {
        mode_t mode;
        SmbCredentials::Load load;
    } modes[] = {
        {0600, SmbCredentials::Load::Loaded},  {0400, SmbCredentials::Load::Loaded},
        {0620, SmbCredentials::Load::Loaded},  {0640, SmbCredentials::Load::Refused},
        {0604, SmbCredentials::Load::Refused}, {0644, SmbCredentials::Load::Refused},
    };
    // Group write alone (0620) is accepted, but group read or other read is refused. The same
    // object c is reused, and a refusal must leave its password empty even after an earlier Loaded
    // row, so load clears it. The detail text may never quote the secret.
    for (const auto& m : modes) {
        ASSERT_EQ(::chmod(native.constData(), m.mode), 0);
        EXPECT_EQ(SmbCredentials::load(path, &c, &detail, &state), m.load) << m.mode;
        EXPECT_FALSE(detail.contains("topsecret"));
        if (m.load == SmbCredentials::Load::Loaded)
            EXPECT_EQ(c.password, "topsecret");
        else
            EXPECT_EQ(c.password, "");
    }
    // The detail keeps the text of the last refusal, which gives the mode in octal.
    EXPECT_EQ(detail, "mode 0644");

    // The package lets its own group read the file too: only that group, never others.
    struct stat st {};
    // The file's own group is looked up so it can be named as the group that may read the file.
    ASSERT_EQ(::stat(native.constData(), &st), 0);
    const struct group* own = ::getgrgid(st.st_gid);
    ASSERT_NE(own, nullptr);
    const QByteArray ownGroup = own->gr_name;
    QByteArray otherGroup;
    // Any group other than the file's own is searched for among gids 0 to 99. It shows that a
    // group-readable file is refused when the named group differs from the file's.
    for (gid_t g = 0; g < 100 && otherGroup.isEmpty(); ++g) {
        const struct group* other = g == st.st_gid ? nullptr : ::getgrgid(g);
        if (other) otherGroup = other->gr_name;
    }
    ASSERT_FALSE(otherGroup.isEmpty());
    // With a group name passed, group read and write are accepted only when the file belongs to
    // that group. Any bit for others still refuses, and so does a group that does not exist.
    const struct {
        mode_t mode;
        QByteArray group;
        SmbCredentials::Load load;
    } shared[] = {
        {0640, ownGroup, SmbCredentials::Load::Loaded},
        {0660, ownGroup, SmbCredentials::Load::Loaded},
        {0600, ownGroup, SmbCredentials::Load::Loaded},
        {0644, ownGroup, SmbCredentials::Load::Refused},
        {0604, ownGroup, SmbCredentials::Load::Refused},
        {0640, otherGroup, SmbCredentials::Load::Refused},
        {0640, "no-such-group-torvalen-test", SmbCredentials::Load::Refused},
    };
    for (const auto& m : shared) {
        ASSERT_EQ(::chmod(native.constData(), m.mode), 0);
        EXPECT_EQ(SmbCredentials::load(path, &c, &detail, &state, m.group), m.load)
            << m.mode << " " << m.group.constData();
        EXPECT_EQ(c.password, m.load == SmbCredentials::Load::Loaded ? "topsecret" : "");
    }

    // Neither a folder nor a pipe without a writer is read (or waited for): refused, with the
    // line that says so.
    ASSERT_TRUE(QFile::remove(path));
    // A FIFO with no writer would block an ordinary open for reading. load must answer Untrusted
    // without waiting, and its detail must begin with the path.
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    EXPECT_EQ(SmbCredentials::load(path, &c, &detail, &state), SmbCredentials::Load::Untrusted);
    EXPECT_TRUE(detail.startsWith(path + " was refused: it is a FIFO")) << detail.toStdString();
    ASSERT_TRUE(QFile::remove(path));
    // A directory in the file's place is Untrusted as well.
    ASSERT_TRUE(QDir().mkdir(path));
    EXPECT_EQ(SmbCredentials::load(path, &c, &detail, &state), SmbCredentials::Load::Untrusted);
}

// Child processes of this test process (all threads).
QList<qint64> childProcesses() {
    // /proc lists children per creating thread, so every task of this process is read. Each
    // children file holds pids separated by spaces.
    QList<qint64> pids;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks) {
        const QByteArray text =
            torvalen::test::readFile(QStringLiteral("/proc/self/task/%1/children").arg(t));
        for (const QByteArray& p : text.split(' '))
            if (!p.trimmed().isEmpty()) pids << p.trimmed().toLongLong();
    }
    return pids;
}

// Writes a /bin/sh script and makes it executable, so a test can stand in a helper that misbehaves
// in a chosen way.
QString script(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.path() + "/" + name;
    torvalen::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return path;
}

TEST(SmbHelpers, FaultyHelpersCostTheTimeOutAtMostAndLeaveNothingBehind) {
    QTemporaryDir dir;
    QStringList warnings;
    // Each SmbVolumes gets the helper under test, a 300 ms time-out hint, and a warning callback
    // that collects into warnings.
    auto volumes = [&](const QString& helper) {
        SmbVolumes::Options o;
        o.helperPath = helper;
        o.warn = [&](const QString& w) { warnings << w; };
        auto v = std::make_unique<SmbVolumes>(o);
        v->setTimeoutHint(300);
        return v;
    };
    // Taken before any helper starts, so the final comparison shows every helper of this test was
    // reaped.
    const QList<qint64> before = childProcesses();
    VolumeSpace space;

    // A helper that never answers is killed at the time-out plus the grace.
    {
        // exec replaces the shell with sleep, so the process SmbVolumes started is the one that
        // stays silent and must be killed.
        auto v = volumes(script(dir, "silent", "exec sleep 30"));
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(v->query("\\\\127.0.0.1\\share", &space), VolumeError::TimedOut);
        // The query must last at least the time-out plus the grace, less 50 ms of timer slack, and
        // end within three seconds of that.
        EXPECT_GE(t.elapsed(), 300 + SmbVolumes::kGraceMs - 50);
        EXPECT_LT(t.elapsed(), 300 + SmbVolumes::kGraceMs + 3000);
        // After the kill, no helper pid is left on record.
        EXPECT_TRUE(v->helperPids().empty());
    }
    // Missing, dying and babbling helpers: Other, each reported once in the event log.
    const struct {
        QString helper;
        QString inWarning;
    } broken[] = {
        {dir.path() + "/missing", "cannot start the SMB helper"},
        {script(dir, "dies", "exit 3"), "gave no valid answer"},
        {script(dir, "babbles", "printf 'xxxxxxxx' >&0; sleep 30"), "gave no valid answer"},
    };
    for (const auto& b : broken) {
        warnings.clear();
        auto v = volumes(b.helper);
        EXPECT_EQ(v->query("\\\\127.0.0.1\\share", &space), VolumeError::Other);
        // The second query also fails with Other, but the warning count stays at one: a broken
        // helper is reported once per SmbVolumes, with its path in the text.
        EXPECT_EQ(v->query("\\\\127.0.0.1\\share", &space), VolumeError::Other);
        ASSERT_EQ(warnings.size(), 1) << b.helper.toStdString();
        EXPECT_TRUE(warnings[0].contains(b.inWarning)) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].contains(b.helper)) << warnings[0].toStdString();
    }
    // Paths that name no share never start a helper.
    auto v = volumes(dir.path() + "/missing");
    // A path without a share is refused before any helper starts. The child list then equals the
    // one taken at the start, which also shows the earlier helpers were reaped.
    EXPECT_EQ(v->query("\\\\srv", &space), VolumeError::NotFound);
    EXPECT_EQ(childProcesses(), before);
}

// True once /proc no longer lists the process (a zombie is still listed).
bool gone(qint64 pid, int ms) {
    // Polls every 20 ms. With ms 0 the loop still sleeps once, because elapsed() is usually 0 on
    // the first check, so gone(pid, 0) allows about 20 ms.
    QElapsedTimer t;
    t.start();
    while (QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(20);
    }
    return true;
}

TEST(SmbHelpers, HelpersAreReapedWhenTheyEndAndAtShutdown) {
    QTemporaryDir dir;
    SmbVolumes::Options o;
    o.helperPath = smbHelperPath();
    // An unused loopback port makes the real helper fail fast with Unreachable and then sit idle.
    o.port = torvalen::test::unusedLoopbackPort();
    SmbVolumes v(o);
    v.setTimeoutHint(2000);
    VolumeSpace space;

    // An idle helper that ends by itself is reaped at once, not at the next measurement.
    ASSERT_EQ(v.query("\\\\127.0.0.1\\share", &space), VolumeError::Unreachable);
    std::vector<qint64> idle = v.helperPids();
    ASSERT_EQ(idle.size(), 1u);
    // The helper is ended from outside. gone() needs the zombie reaped too, so SmbVolumes must
    // notice the exit without waiting for another query.
    ASSERT_EQ(::kill(static_cast<pid_t>(idle[0]), SIGTERM), 0);
    EXPECT_TRUE(gone(idle[0], 2000));
    EXPECT_TRUE(v.helperPids().empty());

    // Shutdown ends busy and idle helpers and answers later measurements at once.
    SmbVolumes::Options s;
    s.helperPath = script(dir, "silent", "exec sleep 30");
    SmbVolumes silent(s);
    // A 20 s hint keeps the query on the other thread busy long enough to be interrupted by
    // shutdown.
    silent.setTimeoutHint(20000);
    auto busy = std::async(std::launch::async, [&] {
        VolumeSpace out;
        return silent.query("\\\\127.0.0.1\\share", &out);
    });
    std::vector<qint64> helpers;
    // Waits up to 100 * 20 ms = 2 s for the busy helper to be recorded.
    for (int i = 0; i < 100 && helpers.empty(); ++i) {
        QThread::msleep(20);
        helpers = silent.helperPids();
    }
    ASSERT_EQ(helpers.size(), 1u);
    QElapsedTimer t;
    t.start();
    // Shutdown must kill the helper at once and make the busy query return TimedOut, all well
    // within 2 s instead of the 20 s hint.
    silent.shutdown();
    EXPECT_TRUE(gone(helpers[0], 0));
    EXPECT_EQ(busy.get(), VolumeError::TimedOut);
    EXPECT_LT(t.elapsed(), 2000);
    // After shutdown a query answers TimedOut at once and starts no helper.
    EXPECT_EQ(silent.query("\\\\127.0.0.1\\share", &space), VolumeError::TimedOut);
    EXPECT_TRUE(silent.helperPids().empty());
}

TEST(SmbVolumes, TheEnvironmentChecksTheApplicationFoldersCredentialsFile) {
    torvalen::test::TestEnv t;
    const QString file = t.path("smb-credentials");
    torvalen::test::writeFile(file, "username=u\npassword=topsecret\n");
    // Mode 0644 makes the application folder's credentials file one that must be refused.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    t.env().volumes().setTimeoutHint(2000);
    VolumeSpace space;
    // The query's result is not checked; only the event it logs matters here.
    t.env().volumes().query("\\\\127.0.0.1\\share", &space);  // loopback, standard port
    // Exactly one warning is logged. It names the refused file but never quotes its password.
    ASSERT_EQ(t.events.entries.size(), 1);
    const auto& e = t.events.entries[0];
    EXPECT_EQ(e.source, "zelkovar");
    EXPECT_EQ(e.type, EventType::Warning);
    EXPECT_EQ(e.id, 3);
    EXPECT_TRUE(e.text.contains(file)) << e.text.toStdString();
    EXPECT_FALSE(e.text.contains("topsecret"));
}

TEST(SmbHelpers, TheBuiltHelperIsFound) {
    // The helper path must name an executable file as built.
    EXPECT_TRUE(QFileInfo(smbHelperPath()).isExecutable()) << smbHelperPath().toStdString();
}

}  // namespace

namespace {

// Servers looked at all at once, on one port: a real smbd answers its negotiation, a server
// that takes the connection and says nothing is silent, a closed port answers with its refusal,
// and a server given by name is left to the SMB client.
TEST(ServerCheck, FindsTheServersThatDoNotAnswer) {
    if (const QString why = torvalen::test::SambaServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir folder;
    torvalen::test::SambaServer samba;
    samba.addShare("share", folder.path());
    ASSERT_TRUE(samba.start()) << samba.error().toStdString();
    torvalen::test::SilentServer silent("127.0.0.2", samba.port());
    ASSERT_TRUE(silent.ok()) << silent.why().toStdString();

    const QStringList servers = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "localhost", "127.0.0.2"};
    const SilentServers found = silentSmbServers(servers, samba.port(), 3000);
    // Each address is looked at once, and the name is left out of the set.
    EXPECT_EQ(found.looked, (QSet<QString>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(found.silent, QSet<QString>{"127.0.0.2"});
    // The silent server saw exactly one connection, so the repeated address was not probed twice.
    EXPECT_EQ(silent.accepted(), 1);

    // Cancelled before it starts: nothing is known.
    const std::atomic<bool> cancel{true};
    // A cancel flag that is already set returns before any server is looked at.
    EXPECT_TRUE(silentSmbServers(servers, samba.port(), 3000, &cancel).looked.isEmpty());
}

}  // namespace
