// `torvalen --check` against real agents (copies of the built agent running as the service in
// the foreground, each in a temporary application folder) in every state a monitoring engine
// meets, and the other command-line answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

// A port for the agent's 16-bit port settings (the system's ephemeral range is above them) on
// which nothing listens now; each call gives a different one.
quint16 agentPort() {
    static quint32 seed = static_cast<quint32>(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 500; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const auto port = static_cast<quint16>(20000 + (seed >> 8) % 12000);
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

// A copy of the agent, watching one resource, running as the service in the foreground.
class Agent {
public:
    Agent(const QString& path, const QString& description, int alertLevel) {
        exe_ = dir_.path() + "/torvalen";
        QFile::copy(QStringLiteral(TORVALEN_EXECUTABLE), exe_);
        QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
        env_ = std::make_unique<platform::LinuxEnv>(dir_.path());
        ctx_ = std::make_unique<core::AgentContext>(*env_);
        webPort = agentPort();
        netPort = agentPort();
        ctx_->settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx_->settings.SettingWrite("TORVALEN", "NetPort", int(netPort));
        test::writeFile(dir_.path() + "/Torvalen.unc",
                        "\"" + path.toUtf8() + "{CR}" + description.toUtf8() + "{CR}" +
                            QByteArray::number(alertLevel) + "\"\r\n");
    }
    ~Agent() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(5000);
        }
    }
    bool start() {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("TORVALEN_NO_SYSLOG", "1");
        process_.setProcessEnvironment(e);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(exe_, {"--service"});
        return process_.waitForStarted(5000);
    }
    void signal(int sig) { ::kill(static_cast<pid_t>(process_.processId()), sig); }

    quint16 webPort = 0, netPort = 0;

private:
    QTemporaryDir dir_;
    QString exe_;
    std::unique_ptr<platform::LinuxEnv> env_;
    std::unique_ptr<core::AgentContext> ctx_;
    QProcess process_;
};

struct Outcome {
    int exitCode = -1;
    QByteArray out, err;
};

// Runs the built agent with `args` in an empty folder, which it must leave empty.
Outcome torvalen(const QStringList& args) {
    QTemporaryDir cwd;
    QProcess p;
    p.setWorkingDirectory(cwd.path());
    p.start(QStringLiteral(TORVALEN_EXECUTABLE), args);
    Outcome r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    EXPECT_TRUE(QDir(cwd.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    return r;
}

QString at(quint16 port) {
    return "127.0.0.1:" + QString::number(port);
}

struct Case {
    QString name;
    QStringList args;
    int exitCode;
    QString line;  // the whole output line; with a trailing "*" only its beginning
};

void expectCases(const QList<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const Outcome r = torvalen(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << r.err.toStdString();
        const QString out = QString::fromUtf8(r.out);
        EXPECT_TRUE(out.endsWith('\n') && out.count('\n') == 1) << out.toStdString();
        if (c.line.endsWith('*'))
            EXPECT_TRUE(out.startsWith(c.line.chopped(1))) << out.toStdString();
        else
            EXPECT_EQ(out.trimmed(), c.line);
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

TEST(CheckMode, EveryStateOfARealAgent) {
    test::TmpfsVolume fine(64 * kMB), low(64 * kMB);
    ASSERT_TRUE(fine.ok() && low.ok());
    Agent healthy(fine.path(), "Data", 10);
    Agent alarmed(low.path(), "Low", 100);
    ASSERT_TRUE(healthy.start());
    ASSERT_TRUE(alarmed.start());
    const quint16 nothing = agentPort();
    const QString ready =
        "TORVALEN OK - agent at %1 is ready; no poll cycle has ended since its "
        "status port opened";

    // Started, no cycle has ended yet: both answer "IBOKRUOK2".
    QDeadlineTimer up(20000);
    while (!up.hasExpired() && torvalen({"--check", at(healthy.netPort)}).exitCode != 0)
        QThread::msleep(200);
    expectCases({
        {"fresh agent", {"--check", at(healthy.netPort)}, 0, ready.arg(at(healthy.netPort))},
        {"fresh agent over IPv6",
         {"--check", "[::1]:" + QString::number(alarmed.netPort)},
         0,
         ready.arg("[::1]:" + QString::number(alarmed.netPort))},
        {"nothing listening",
         {"--check", at(nothing)},
         2,
         "TORVALEN CRITICAL - connection to " + at(nothing) +
             " refused: the agent closes its status port while a resource is in alert (or it "
             "is not running)"},
        {"an answer that is no status (the status page)",
         {"--check", at(healthy.webPort)},
         3,
         "TORVALEN UNKNOWN - malformed answer from " + at(healthy.webPort) + ": *"},
    });

    // A frozen agent: the system accepts the connection, nobody answers.
    healthy.signal(SIGSTOP);
    expectCases({{"accepts and never answers",
                  {"--check", at(healthy.netPort), "--timeout", "1"},
                  3,
                  "TORVALEN UNKNOWN - no answer from " + at(healthy.netPort) + " within 1 s"}});
    healthy.signal(SIGCONT);

    // After the first cycle (30 s after the start): the document, and the closed port of the
    // agent in alert.
    QDeadlineTimer cycle(60000);
    while (!cycle.hasExpired() &&
           torvalen({"--check", at(healthy.netPort)}).out.startsWith("TORVALEN OK - agent at"))
        QThread::msleep(500);
    const QString perf = "'" + fine.path() + "'=64MB;";
    const QString name = fine.path() + " (Data) 64 MB free";
    expectCases({
        {"a document",
         {"--check", at(healthy.netPort)},
         0,
         "TORVALEN OK - 1 resource(s) above their alert levels | " + perf + ";10;0;"},
        {"above the warning threshold",
         {"--check", at(healthy.netPort), "-w", "63", "--critical=20"},
         0,
         "TORVALEN OK - 1 resource(s) above their alert levels | " + perf + "63;20;0;"},
        {"at the warning threshold",
         {"--check", at(healthy.netPort), "--warning", "64"},
         1,
         "TORVALEN WARNING - " + name + " (warning at 64 MB) | " + perf + "64;10;0;"},
        {"at the critical threshold",
         {"--check", at(healthy.netPort), "--warning", "100", "-c", "64"},
         2,
         "TORVALEN CRITICAL - " + name + " (critical at 64 MB) | " + perf + "100;64;0;"},
        {"in alert: the port is closed",
         {"--check", at(alarmed.netPort)},
         2,
         "TORVALEN CRITICAL - connection to " + at(alarmed.netPort) +
             " refused: the agent closes its status port while a resource is in alert (or it "
             "is not running)"},
        {"warning below critical",
         {"--check", at(healthy.netPort), "-w", "5", "-c", "10"},
         3,
         "TORVALEN UNKNOWN - --warning (5 MB) is below --critical (10 MB)"},
        {"bad threshold",
         {"--check", at(healthy.netPort), "-w", "x"},
         3,
         "TORVALEN UNKNOWN - -w 'x' is not a number of megabytes"},
        {"bad target",
         {"--check", "host:99999"},
         3,
         "TORVALEN UNKNOWN - 'host:99999' is not HOST[:PORT]"},
    });
}

TEST(CommandLine, HelpVersionAndUsage) {
    const Outcome help = torvalen({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("usage: torvalen [--service]\n")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("--check HOST[:PORT]"));
    EXPECT_TRUE(help.err.isEmpty());

    const Outcome version = torvalen({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "torvalen (Halvor Torvalen) 3.5.5\n");

    const QList<QStringList> wrong = {
        {"--bogus"},     {"--check"}, {"--warning", "5"}, {"--check", "h", "--service"},
        {"--version=1"}, {"extra"},
    };
    for (const QStringList& args : wrong) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome r = torvalen(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.startsWith("torvalen: ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("\nusage: torvalen [--service]\n"));
        EXPECT_TRUE(r.err.endsWith("Try 'torvalen --help' for more information.\n"));
    }
}

}  // namespace

namespace {

TEST(CommandLine, EveryCommandAnswersHelpAndNamesItsUsageOnAMistake) {
    const QList<QStringList> commands = {
        {"resources"}, {"resources", "add"}, {"resources", "remove"}, {"resources", "test"},
        {"settings"},  {"settings", "set"},  {"mail", "test"},        {"status"},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const QString usage = "usage: torvalen " + command.join(' ') + " ";
        const Outcome help = torvalen(command + QStringList{"--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.startsWith(usage.toUtf8())) << help.out.toStdString();
        EXPECT_TRUE(help.out.contains("\n  --json ")) << help.out.toStdString();
        for (const QString& line : QString::fromUtf8(help.out).split('\n'))
            EXPECT_LE(line.size(), 79) << line.toStdString();
        EXPECT_TRUE(help.err.isEmpty());

        const Outcome wrong = torvalen(command + QStringList{"--bogus"});
        EXPECT_EQ(wrong.exitCode, 2);
        EXPECT_TRUE(wrong.out.isEmpty());
        EXPECT_EQ(wrong.err, "torvalen: unknown option '--bogus'\n" +
                                 help.out.left(help.out.indexOf("\n\n") + 1) + "Try 'torvalen " +
                                 command.join(' ').toUtf8() + " --help' for more information.\n");
    }
    const Outcome mail = torvalen({"mail"});
    EXPECT_EQ(mail.exitCode, 2);
    EXPECT_TRUE(mail.err.startsWith("torvalen: 'mail' needs the word 'test'\n"));
}

}  // namespace
