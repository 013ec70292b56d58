// Several writers of one installation at once: commands run side by side, a command waiting on
// its standard input, the setup window's model saving while a command changes the list, and
// the faults of the settings lock. Real processes of copies of the built programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <memory>

#include "Installation.h"
#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

const QString kTorvalenKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN");

// Starts `torvalen args...` of `inst` as Installation::run does, without waiting for it.
std::unique_ptr<QProcess> start(test::Installation& inst, const QStringList& args,
                                int lockWaitSeconds = 60) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Display variables are dropped and the locale is fixed to C.UTF-8, so the commands print the
    // plain text that the tests compare exactly.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("LC_ALL", "C.UTF-8");
    environment.insert("TORVALEN_NO_SYSLOG", "1");
    environment.insert("TORVALEN_NO_SYSTEMD", "1");
    // TORVALEN_LOCK_WAIT bounds, in seconds, how long the command waits for the settings lock: 60
    // by default here, and 1 in the time-out case, whose message then says "more than 1 seconds".
    environment.insert("TORVALEN_LOCK_WAIT", QString::number(lockWaitSeconds));
    p->setProcessEnvironment(environment);
    p->setWorkingDirectory(inst.folder());
    p->start(inst.exe(), args);
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
}

Answer finish(QProcess& p, int ms = 60000) {
    Answer r;
    // Closing standard input first lets a command that reads it see end of input instead of
    // waiting out the time-out.
    p.closeWriteChannel();
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not finish";
        return r;
    }
    // A crash gives -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QStringList paths(test::Installation& inst) {
    // Reads the list back through the command's JSON output; the expected lists in the tests
    // follow the order this gives, e.g. /srv/new before /srv/old.
    const Answer r = inst.run({"resources", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    QStringList out;
    for (const QJsonValue& v : r.json()["resources"].toArray())
        out << v.toObject()["path"].toString();
    return out;
}

// Waits (bounded) until `pid` sits in a read of its standard input.
bool readingStdin(qint64 pid) {
    // /proc/PID/syscall starts with the number of the system call the process is blocked in,
    // followed by its arguments in hex; SYS_read with a first argument of 0x0 is a read of
    // descriptor 0. It is polled every 10 ms for up to 20 s.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QFile f(QStringLiteral("/proc/%1/syscall").arg(pid));
        if (f.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = f.readAll().split(' ');
            if (fields.size() > 1 && fields[0].toLong() == SYS_read && fields[1] == "0x0")
                return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// A process that holds the settings lock as the maintainer scripts take it: flock(1) on a
// descriptor of the settings folder, then (the same process, so that killing it releases the
// lock) `sleep` until it is killed.
struct LockHolder {
    explicit LockHolder(const QString& folder) {
        // $0 is the folder. exec 9< opens it as descriptor 9, flock 9 locks it, and exec sleep
        // replaces the shell without closing 9, so the lock lasts exactly as long as this process.
        p.start("sh", {"-c", "exec 9<\"$0\" && flock 9 && exec sleep 600", folder});
        held = p.waitForStarted(5000);
        // Held once a second try of the lock is refused.
        const QDeadlineTimer deadline(20000);
        // flock -n exits with 1 when the lock is held elsewhere, which proves the holder has it;
        // after 20 s without that, held goes back to false.
        while (held && !deadline.hasExpired()) {
            if (QProcess::execute("flock", {"-n", folder, "true"}) == 1) return;
            QThread::msleep(10);
        }
        held = false;
    }
    ~LockHolder() {
        p.kill();
        p.waitForFinished(5000);
    }
    // SIGKILL gives the holder no chance to unlock, so only the kernel's release on process exit
    // frees the lock.
    void killHard() {
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        p.waitForFinished(5000);
    }
    QProcess p;
    bool held = false;
};

// Reads the standard error of `p` until it holds `text` (bounded).
bool saysOnStderr(QProcess& p, const QByteArray& text, QByteArray* seen) {
    // Everything read is appended to *seen, so the caller can print it if the text never appears.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        p.waitForReadyRead(100);
        *seen += p.readAllStandardError();
        if (seen->contains(text)) return true;
    }
    return false;
}

}  // namespace

TEST(ConcurrentWriters, TwentyAddsAtOnceKeepEveryEntry) {
    test::Installation inst;
    std::vector<std::unique_ptr<QProcess>> adds;
    for (int i = 0; i < 20; ++i)
        adds.push_back(start(
            inst, {"resources", "add", QStringLiteral("/srv/p%1").arg(i, 2, 10, QChar('0'))}));
    for (auto& p : adds) {
        const Answer r = finish(*p);
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_TRUE(r.text().contains(": added")) << r.dump();
    }
    QStringList expected;
    for (int i = 0; i < 20; ++i)
        expected << QStringLiteral("/srv/p%1").arg(i, 2, 10, QChar('0'));
    // All 20 concurrent adds must be in the list; a lost update would drop entries.
    EXPECT_EQ(paths(inst), expected);
}

TEST(ConcurrentWriters, APasswordWaitingOnItsInputKeepsAnAddThatRanMeanwhile) {
    test::Installation inst;
    ASSERT_EQ(inst.run({"resources", "add", "/srv/old"}).exitCode, 0);
    // With --password-stdin the command reads the password from standard input, where it now
    // blocks.
    auto set = start(inst, {"settings", "set", "MailServer", "mail.example", "--password-stdin"});
    ASSERT_TRUE(readingStdin(set->processId()));
    // The waiting command holds no lock: the add goes through at once.
    const Answer add = inst.run({"resources", "add", "/srv/new"});
    EXPECT_EQ(add.exitCode, 0) << add.dump();
    // The password is written only after the add has finished, so this set must keep the list as
    // it was changed meanwhile.
    set->write("secret\n");
    const Answer r = finish(*set);
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(paths(inst), QStringList({"/srv/new", "/srv/old"}));
    const QByteArray hive = test::readFile(inst.file("hklm.reg"));
    EXPECT_TRUE(hive.contains("\"MailServer\"=\"mail.example\"")) << hive.toStdString();
    // The stored password must be present and non-empty; its form is not examined.
    EXPECT_TRUE(hive.contains("\"RelayPassword\"=\"")) << hive.toStdString();
    EXPECT_FALSE(hive.contains("\"RelayPassword\"=\"\"")) << hive.toStdString();
}

TEST(ConcurrentWriters, TheWindowsUnsavedEditsAndACommandsChangesBothSurvive) {
    test::Installation inst;
    ASSERT_EQ(inst.run({"resources", "add", "/srv/a", "--alert", "5"}).exitCode, 0);
    ASSERT_EQ(inst.run({"resources", "add", "/srv/b"}).exitCode, 0);
    ASSERT_EQ(inst.run({"settings", "set", "WebPort", "8080", "PollInterval", "300"}).exitCode, 0);

    // The setup window's model, as the window holds it: loaded, then edited without saving.
    platform::LinuxEnv env(inst.folder());
    core::AgentContext ctx(env);
    ctx.setup.ensureCreated();
    ASSERT_EQ(ctx.Resources.count(), 2);
    ctx.Resources.ResourceAdd("/srv/mine", "typed", 7);  // added in the window
    ctx.Resources.ResourceDelete(2);                     // /srv/b deleted in the window
    ctx.setup.setTxtInterval("600");
    ctx.setup.txtIntervalLostFocus();

    // Meanwhile other administrators' commands.
    ASSERT_EQ(inst.run({"resources", "add", "\\\\filesrv\\added-by-cli"}).exitCode, 0);
    ASSERT_EQ(inst.run({"resources", "add", "/srv/a", "--alert", "9"}).exitCode, 0);
    ASSERT_EQ(inst.run({"settings", "set", "WebPort", "8081"}).exitCode, 0);

    // The save has to merge rather than overwrite. The window's add, its delete and its new
    // interval are kept, and so are the commands' new share, the alert level 9 for /srv/a and
    // WebPort 8081.
    ASSERT_TRUE(ctx.setup.save()) << ctx.setup.saveError().toStdString();
    EXPECT_EQ(paths(inst), QStringList({"/srv/a", "/srv/mine", "\\\\filesrv\\added-by-cli"}));
    const QByteArray list = test::readFile(inst.file("Torvalen.unc"));
    // "{CR}{CR}9" is /srv/a with an empty description and alert level 9: the command's value, not
    // the 5 the window had loaded.
    EXPECT_TRUE(list.contains("\"/srv/a{CR}{CR}9\"")) << list.toStdString();
    const QByteArray hive = test::readFile(inst.file("hklm.reg"));
    EXPECT_TRUE(hive.contains("\"PollInterval\"=\"600\"")) << hive.toStdString();
    EXPECT_TRUE(hive.contains("\"WebPort\"=\"8081\"")) << hive.toStdString();
    // The window shows what the others changed, beside what was typed in it.
    EXPECT_EQ(ctx.setup.txtWebPort(), "8081");
    EXPECT_EQ(ctx.setup.txtInterval(), "600");
    // The three rows are /srv/a, /srv/mine and the share added by the command.
    EXPECT_EQ(ctx.Resources.count(), 3);
    EXPECT_TRUE(ctx.setup.gridRows().join('\n').contains("\\\\filesrv\\added-by-cli\t"));
}

TEST(ConcurrentWriters, FaultsOfTheLockEndInAMessageOrRecovery) {
    test::Installation inst;
    ASSERT_EQ(inst.run({"resources", "add", "/srv/kept"}).exitCode, 0);

    {
        SCOPED_TRACE("a holder killed with -9 releases the lock; the waiting writer goes on");
        LockHolder holder(inst.folder());
        ASSERT_TRUE(holder.held);
        // Started while the lock is held, so it must wait and say so on standard error before the
        // holder dies.
        auto add = start(inst, {"resources", "add", "/srv/after-kill"});
        QByteArray err;
        EXPECT_TRUE(saysOnStderr(
            *add,
            "Waiting for another writer of the settings in " + QFile::encodeName(inst.folder()),
            &err))
            << err.toStdString();
        holder.killHard();
        const Answer r = finish(*add);
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_EQ(paths(inst), QStringList({"/srv/after-kill", "/srv/kept"}));
    }
    {
        SCOPED_TRACE("a lock held past the time-out: a clear message, nothing changed");
        LockHolder holder(inst.folder());
        ASSERT_TRUE(holder.held);
        // A 1 s lock wait, against a holder that would keep the lock for 600 s.
        auto add = start(inst, {"resources", "add", "/srv/late"}, 1);
        const Answer r = finish(*add);
        EXPECT_EQ(r.exitCode, 1) << r.dump();
        EXPECT_TRUE(r.error().contains("torvalen: the settings in " + inst.folder() +
                                       " are being changed by another writer, who has held their "
                                       "lock for more than 1 seconds; nothing was changed"))
            << r.dump();
        // Still the list left by the first block.
        EXPECT_EQ(paths(inst), QStringList({"/srv/after-kill", "/srv/kept"}));
    }
    {
        SCOPED_TRACE("stale lock files of writers that are gone do not stand in the way");
        // Leftover files with the lock names, and a lock name that is a dangling symbolic link,
        // must neither block the command nor be followed.
        test::writeFile(inst.file("hklm.reg.lock"), "");
        test::writeFile(inst.file("Torvalen.unc.lock"), "");
        QFile::link("/nonexistent/target", inst.file("settings.lock"));
        const Answer r = inst.run({"resources", "remove", "/srv/after-kill"});
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_EQ(paths(inst), QStringList({"/srv/kept"}));
        // Opening the lock must not create the symbolic link's target.
        EXPECT_FALSE(QFileInfo::exists("/nonexistent/target"));
    }
}

TEST(ConcurrentWriters, AReadOnlyFolderRefusesTheChangeWithItsReason) {
    // Room for copies of both programs plus 16 MiB (16 << 20 bytes).
    const quint64 room = quint64(QFileInfo(QStringLiteral(TORVALEN_EXECUTABLE)).size()) +
                         quint64(QFileInfo(QStringLiteral(TORVALEN_AGENT_EXECUTABLE)).size()) +
                         (16 << 20);
    test::TmpfsVolume volume(room);
    if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    for (const auto& [from, name] : {std::pair{TORVALEN_EXECUTABLE, "torvalen"},
                                     std::pair{TORVALEN_AGENT_EXECUTABLE, "torvalen-agent"}}) {
        const QString to = volume.path() + "/" + name;
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(from), to));
        QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
    }
    test::writeFile(volume.path() + "/Torvalen.unc", "\"/srv/kept{CR}{CR}0\"\r\n");
    // The volume is remounted read-only only after the programs and the list are in place; this
    // too needs root.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(volume.path()).constData(), nullptr,
                      MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TORVALEN_NO_SYSLOG", "1");
    environment.insert("TORVALEN_NO_SYSTEMD", "1");
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(environment);
    // The expected message names the volume as the folder of the copy that is run.
    p.start(volume.path() + "/torvalen", {"resources", "add", "/srv/new"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("cannot write the settings and the resource list in " + volume.path() +
                             "; nothing was changed"))
        << err.toStdString();
    // The list must stay byte for byte what was written before the remount.
    EXPECT_EQ(test::readFile(volume.path() + "/Torvalen.unc"), "\"/srv/kept{CR}{CR}0\"\r\n");
}
