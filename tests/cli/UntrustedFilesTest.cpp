// A member of the group that administers the agent may put anything under the names of the
// installation's files. Played here for every file: a symbolic link and a hard link to a 0600
// file of another user, a FIFO, a file of another user. The agent's parts and every command run
// by root neither read, copy nor write the target, and say so once. Then the chain from a
// setting to a shell script that root runs, through a linked event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <list>

#include "Installation.h"
#include "core/AgentContext.h"
#include "mail/AlertSchedule.h"
#include "platform/JsonEventLog.h"
#include "platform/SmbCredentials.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

constexpr uid_t kOther = 65534;  // a user that owns nothing in the test's folders
const QByteArray kSecret = "username=other\npassword=the-other-users-secret\n";

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

struct stat lstatOf(const QString& path) {
    struct stat st {};
    ::lstat(native(path).constData(), &st);
    return st;
}

// Reads a file without following a link or waiting on a FIFO ("" for anything else).
QByteArray peek(const QString& path) {
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    QByteArray out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, n);
    }
    ::close(fd);
    return out;
}

// What a non-blocking descriptor holds now.
QByteArray peekFd(int fd) {
    QByteArray out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    return out;
}

// The other user's private file, in a folder of its own on the same file system.
struct Secret {
    Secret() {
        path = dir.path() + "/private";
        test::writeFile(path, kSecret);
        ::chmod(native(path).constData(), 0600);
        [[maybe_unused]] const int rc = ::chown(native(path).constData(), kOther, kOther);
        before = lstatOf(path);
    }
    // Neither read (its access time is kept by relatime only on writes: the checks below are
    // on what a read would leave behind, copies), renamed nor written.
    void expectUntouched() const {
        const struct stat now = lstatOf(path);
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_uid, kOther);
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_size, before.st_size);
        EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(peek(path), kSecret);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList{"private"});
    }
    QTemporaryDir dir;
    QString path;
    struct stat before {};
};

struct Kind {
    const char* name;
    const char* what;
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
         test::writeFile(n, kSecret);
         ::chmod(native(n).constData(), 0600);
         return ::chown(native(n).constData(), kOther, kOther) == 0;
     }},
};

const char* const kFiles[] = {"hklm.reg",      "Torvalen.unc",   "smb-credentials",
                              "alert.state",   "forecast.state", "agent-status.json",
                              "eventlog.jsonl"};

// How often `text` mentions the refusal of `name`.
int refusals(const QString& text, const QString& name) {
    return int(text.count(name + " was refused: "));
}

// Every file of `folder` but the planted ones, with its content: nothing may hold a secret.
void expectNoCopy(const QString& folder, const QStringList& planted) {
    for (const QString& f : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (planted.contains(f)) continue;
        EXPECT_FALSE(peek(folder + "/" + f).contains("the-other-users-secret")) << f.toStdString();
    }
}

class UntrustedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    }
};

}  // namespace

// Root's commands, on a portable installation root owns. The files no command reads are
// planted together; each of the others alone, as its refusal changes what the command does.
TEST_F(UntrustedFiles, RootsCommandsNeitherReadCopyNorWriteThem) {
    const QList<QStringList> commands = {
        {"settings"},  {"settings", "set", "FromName", "Ops"},
        {"resources"}, {"resources", "add", "DATA", "--alert", "1"},
        {"status"},    {"--install"},
        {"--remove"},
    };
    const QList<QStringList> groups = {
        {"hklm.reg"},
        {"Torvalen.unc"},
        {"eventlog.jsonl"},
        {"smb-credentials", "alert.state", "forecast.state", "agent-status.json"},
    };
    for (const QStringList& files : groups) {
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(files.join(' ').toStdString() + " as a " + kind.name);
            test::Installation inst;
            std::list<Secret> secrets;
            QList<struct stat> planted;
            for (const QString& file : files) {
                ASSERT_TRUE(kind.make(inst.file(file), secrets.emplace_back().path));
                planted << lstatOf(inst.file(file));
            }
            for (QStringList args : commands) {
                args.replaceInStrings("DATA", inst.folder());
                SCOPED_TRACE(args.join(' ').toStdString());
                const qsizetype logBefore = peek(inst.file("eventlog.jsonl")).size();
                const Answer r = inst.run(args);
                ASSERT_NE(r.exitCode, -1) << r.dump();
                // Said once where the one who runs the command looks, and once in the log.
                const QString said = r.text() + r.error();
                const QString logged =
                    QString::fromUtf8(peek(inst.file("eventlog.jsonl")).mid(logBefore));
                for (qsizetype n = 0; n < files.size(); ++n) {
                    const QString& file = files[n];
                    const QString name = inst.file(file);
                    EXPECT_LE(refusals(said, name), 1) << r.dump();
                    EXPECT_LE(refusals(logged, name), 1) << logged.toStdString();
                    // The settings and the resource list are read by every command; the event
                    // log is written by a change of settings.
                    const bool reads = file == "hklm.reg" || file == "Torvalen.unc";
                    const bool logs =
                        file == "eventlog.jsonl" && args.size() > 1 && args[1] == "set";
                    if (reads || logs) {
                        EXPECT_EQ(refusals(said, name), 1) << r.dump();
                        EXPECT_TRUE(said.contains(name + " was refused: " + kind.what)) << r.dump();
                    }
                    const struct stat now = lstatOf(name);
                    EXPECT_EQ(now.st_ino, planted[n].st_ino);
                    EXPECT_EQ(now.st_mode, planted[n].st_mode);
                }
                for (const Secret& secret : secrets)
                    secret.expectUntouched();
                expectNoCopy(inst.folder(), files);
            }
        }
    }
}

// The agent's own parts at work on the same files: the settings, the list, the credentials for
// shares, the alert state, the forecasts, its state for the command line and its event log.
TEST_F(UntrustedFiles, TheAgentNeitherReadsCopiesNorWritesThem) {
    for (const char* file : kFiles) {
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(std::string(file) + " as a " + kind.name);
            test::TestEnv t;
            Secret secret;
            const QString name = t.path(file);
            ASSERT_TRUE(kind.make(name, secret.path));
            const struct stat planted = lstatOf(name);

            core::AgentContext ctx(t.env());
            test::CaptureLog log;
            ctx.statusLog = &log;
            // The event log's own complaints go where the journal would take them: a pipe.
            int fallback[2];
            ASSERT_EQ(::pipe2(fallback, O_NONBLOCK | O_CLOEXEC), 0);
            platform::JsonEventLog events(
                t.path("eventlog.jsonl"),
                {false, QString(), 1 << 20, fallback[1], 0600, platform::FileTrust::processUser()});
            mail::AlertSchedule alerts(ctx);
            QStringList said;
            ctx.config.ConfigLoad();
            ctx.Resources.ResourceAdd(t.folder(), "Here", 1);
            // Two rounds of everything the agent does with its files: each refusal is said
            // once all the same.
            for (int round = 0; round < 2; ++round) {
                ctx.config.ConfigLoad();
                ctx.pollCycle.PollAll();
                core::ResourceReading inAlert;
                inAlert.unc = t.folder();
                inAlert.inAlert = true;
                alerts.plan({inAlert}, 1000000 + round, 60, true);
                // What the agent writes for the command line after each cycle.
                const platform::PlatformError e =
                    t.env().files().writeAtomically(t.path("agent-status.json"), "{}", 0644);
                if (e.refused && round == 0) said << e.message;
                events.write("zelkovar", platform::EventType::Information, 1, "a cycle ended");
                platform::SmbCredentials c;
                QString detail;
                QByteArray state;
                if (platform::SmbCredentials::load(t.path("smb-credentials"), &c, &detail,
                                                   &state) ==
                        platform::SmbCredentials::Load::Untrusted &&
                    round == 0) {
                    said << detail;
                }
                EXPECT_TRUE(c.password.isEmpty());
            }
            said << log.lines;
            for (const auto& e : t.events.entries)
                said << e.text;
            said << QString::fromUtf8(peekFd(fallback[0]));
            ::close(fallback[0]);
            ::close(fallback[1]);
            const QString all = said.join('\n');
            EXPECT_EQ(refusals(all, name), 1) << all.toStdString();
            EXPECT_TRUE(all.contains(name + " was refused: " + kind.what)) << all.toStdString();
            const struct stat now = lstatOf(name);
            EXPECT_EQ(now.st_ino, planted.st_ino);
            EXPECT_EQ(now.st_mode, planted.st_mode);
            secret.expectUntouched();
            expectNoCopy(t.folder(), {file});
        }
    }
}

// The chain to code execution: a member sets FromName to a command substitution and links the
// event log to a shell script that root runs. Root's change of FromName used to append the old
// value to the script; now the log is refused, once, and the script stays as it was.
TEST_F(UntrustedFiles, ASettingNeverReachesAScriptThroughALinkedEventLog) {
    test::Installation inst;
    QTemporaryDir scripts;
    const QString script = scripts.path() + "/nightly.sh";
    const QByteArray body = "#!/bin/sh\necho nightly\n";
    test::writeFile(script, body);
    ::chmod(native(script).constData(), 0755);
    const QString marker = scripts.path() + "/pwned";
    ASSERT_EQ(inst.run({"settings", "set", "FromName", "$(touch " + marker + ")"}).exitCode, 0);
    ASSERT_TRUE(QFile::remove(inst.file("eventlog.jsonl")));
    ASSERT_TRUE(QFile::link(script, inst.file("eventlog.jsonl")));

    const Answer r = inst.run({"settings", "set", "FromName", "Ops"});
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(test::readFile(script), body);
    EXPECT_EQ(refusals(r.error(), inst.file("eventlog.jsonl")), 1) << r.dump();
    EXPECT_TRUE(
        r.error().contains(inst.file("eventlog.jsonl") + " was refused: it is a symbolic link"))
        << r.dump();
    EXPECT_TRUE(QFileInfo(inst.file("eventlog.jsonl")).isSymLink());
    EXPECT_FALSE(QFile::exists(marker));
}

// The package's layout, in a mount namespace of the test's own: overlays on /etc, /usr/libexec
// and /var with the user and group torvalen and the three folders, the built agent as
// /usr/libexec/torvalen/torvalen-agent. Root's commands work on the files as torvalen: what
// they write is torvalen's, and a member's link to a file of root's is refused, not read.
TEST_F(UntrustedFiles, RootsCommandsInThePackageWorkAsTheAgentsUser) {
    QTemporaryDir t;
    const QString script = R"sh(
set -e
t=$1
for d in etc usr/libexec var; do
    n=$(echo "$d" | tr / _)
    mkdir -p "$t/$n.upper" "$t/$n.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$t/$n.upper,workdir=$t/$n.work" "/$d"
done
echo 'torvalen:x:64999:64999::/nonexistent:/usr/sbin/nologin' >>/etc/passwd
echo 'torvalen:x:64999:' >>/etc/group
mkdir -p /usr/libexec/torvalen /etc/torvalen /var/lib/torvalen /var/log/torvalen
cp "$2" /usr/libexec/torvalen/torvalen-agent
chown root:torvalen /etc/torvalen
chown torvalen:torvalen /var/lib/torvalen /var/log/torvalen
chmod 2770 /etc/torvalen /var/lib/torvalen /var/log/torvalen
export TORVALEN_NO_SYSTEMD=1 TORVALEN_NO_SYSLOG=1
agent=/usr/libexec/torvalen/torvalen-agent
cd /
$agent settings set FromName Ops >"$t/set.out" 2>&1 || echo "set failed: $(cat "$t/set.out")"
echo "hive $(stat -c '%U:%G %a' /etc/torvalen/hklm.reg)"
echo "log $(stat -c '%U:%G' /var/log/torvalen/eventlog.jsonl)"
$agent --install >"$t/install.out" 2>&1 || echo "install failed: $(cat "$t/install.out")"
echo "installed $(stat -c '%U:%G' /etc/torvalen/hklm.reg) $(grep -c ImagePath /etc/torvalen/hklm.reg)"
# The installed service was started: stop it and take it out again, so that nothing of the
# test writes the hive from now on and nothing is left running.
# A service still starting may miss the first stop: up to three tries.
for try in 1 2 3; do
    $agent --remove >"$t/remove.out" 2>&1 && break
    [ "$try" = 3 ] && echo "remove failed: $(cat "$t/remove.out")"
    sleep 1
done
printf 'root only\n' >"$t/private"
chmod 0600 "$t/private"
mv /etc/torvalen/hklm.reg "$t/hive.kept"
ln -s "$t/private" /etc/torvalen/hklm.reg
$agent settings >"$t/list.out" 2>&1 || true
grep -F 'was refused' "$t/list.out" | sed 's/^/listed /'
echo "private $(cat "$t/private") $(stat -c '%U %a' "$t/private")"
echo "copies $(grep -rl 'root only' /etc/torvalen /var/lib/torvalen /var/log/torvalen 2>/dev/null | wc -l)"
)sh";
    QProcess p;
    p.start("unshare", {"--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                        t.path(), QStringLiteral(TORVALEN_AGENT_EXECUTABLE)});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    ASSERT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines,
              QStringList({"hive torvalen:torvalen 660", "log torvalen:torvalen",
                           "installed torvalen:torvalen 1",
                           "listed torvalen: WARNING: settings hive /etc/torvalen/hklm.reg was "
                           "refused: it is a "
                           "symbolic link. It is neither read nor changed; put a regular file "
                           "of the user torvalen or the group torvalen with no other name in "
                           "its place, or remove it.",
                           "private root only root 600", "copies 0"}))
        << out.toStdString();
}
