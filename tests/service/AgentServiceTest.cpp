// End-to-end tests of the service: a copy of the built agent in a temporary application folder
// (its own hive, list file and event log), driven by the service operations of this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>

#include "core/AgentContext.h"
#include "platform/HiveFile.h"
#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "platform/PosixFileStore.h"
#include "platform/SystemErrors.h"
#include "service/ActivityLog.h"
#include "service/NTService.h"
#include "service/ServiceMain.h"
#include "service/frmMain.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

const QString kName = QStringLiteral("zelkovar");
const QString kServiceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\zelkovar");

template <typename F>
bool waitFor(F done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// A free port the agent can be configured with: its ports are 16-bit signed numbers, so the
// system's ephemeral range (above 32767) does not fit.
quint16 freePort() {
    static quint32 seed = static_cast<quint32>(::getpid()) * 7919u;
    for (int attempt = 0; attempt < 500; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const quint16 port = static_cast<quint16>(20000 + (seed >> 8) % 12000);
        QTcpServer probe;
        if (probe.listen(QHostAddress::AnyIPv4, port)) return port;
    }
    return 0;
}

struct Entry {
    QString source, type, text;
    int id = 0;
};

struct Outcome {
    int exitCode = -1;
    bool finished = false;
    QByteArray out, err;
};

// Every process that runs the executable `exe`.
QList<pid_t> processesOf(const QString& exe) {
    QList<pid_t> pids;
    struct stat target {};
    if (::stat(QFile::encodeName(exe).constData(), &target) != 0) return pids;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const int pid = e.toInt(&ok);
        struct stat st {};
        if (ok && ::stat(QFile::encodeName("/proc/" + e + "/exe").constData(), &st) == 0 &&
            st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            pids << pid;
        }
    }
    return pids;
}

// Reads what a status server sends until `until` appears or the server closes.
QByteArray fetch(quint16 port, const QByteArray& until, int ms = 5000) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(ms)) return {};
    s.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray got;
    QDeadlineTimer deadline(ms);
    while (!got.contains(until) && !deadline.hasExpired()) {
        if (s.waitForReadyRead(100))
            got += s.readAll();
        else if (s.state() != QAbstractSocket::ConnectedState)
            break;
    }
    return got + s.readAll();
}

// The child processes of a process (all its threads).
QList<qint64> childrenOf(qint64 pid) {
    QList<qint64> pids;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QByteArray& p : test::readFile(tasks + "/" + t + "/children").split(' ')) {
            if (!p.trimmed().isEmpty()) pids << p.trimmed().toLongLong();
        }
    }
    return pids;
}

bool portFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

class AgentServiceTest : public ::testing::Test {
protected:
    AgentServiceTest()
        : env(prepare()),
          ctx(env),
          log(ctx),
          manager(env.registry(), env.files(), dir.path()),
          ops(ctx, manager, log),
          Service(manager, ops, exe),
          form(ctx, Service, ops, manager) {
        ctx.statusLog = &log;
        ctx.serviceControl = &Service;
        webPort = freePort();
        for (int i = 0; i < 10 && (netPort == 0 || netPort == webPort); ++i)
            netPort = freePort();
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx.settings.SettingWrite("TORVALEN", "NetPort", int(netPort));
        test::writeFile(dir.path() + "/Torvalen.unc", "\"/{CR}Root file system{CR}1\"\r\n");
        ctx.config.ConfigLoad();  // names the service control, as the setup program does
    }
    ~AgentServiceTest() override {
        // Nothing of this installation outlives the test, also when it failed.
        for (int round = 0; round < 50; ++round) {
            const QList<pid_t> pids = processesOf(exe) + processesOf(agentExe());
            if (pids.isEmpty()) break;
            for (pid_t pid : pids)
                ::kill(pid, SIGKILL);
            QThread::msleep(20);
        }
    }

    // Runs before the environment is made: the folder with the copy of the agent.
    QString prepare() {
        // Test runs stay out of the system journal.
        qputenv("TORVALEN_NO_SYSLOG", "1");
        exe = dir.path() + "/torvalen";
        QFile::copy(QStringLiteral(TORVALEN_EXECUTABLE), exe);
        QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
        return dir.path();
    }

    QList<Entry> entries() {
        QList<Entry> out;
        for (const QByteArray& line : test::readFile(dir.path() + "/eventlog.jsonl").split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.isEmpty()) continue;
            out.append({o["source"].toString(), o["type"].toString(), o["text"].toString(),
                        o["id"].toInt()});
        }
        return out;
    }
    std::string dump() { return test::readFile(dir.path() + "/eventlog.jsonl").toStdString(); }
    bool logged(const QString& text) {
        for (const Entry& e : entries()) {
            if (e.text == text) return true;
        }
        return false;
    }
    // Runs the copy of the agent as a user would, but without a desktop session.
    Outcome run(const QStringList& args, int ms = 10000) {
        QProcess p;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        p.setProcessEnvironment(environment);
        p.start(exe, args);
        Outcome r;
        r.finished = p.waitForFinished(ms);
        r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }
    LinuxServiceManager::Record record() {
        LinuxServiceManager::Record r;
        LinuxServiceManager::parseRecord(test::readFile(manager.stateFile(kName)), &r);
        return r;
    }
    int state() { return ops.ServiceState(kName); }
    QString agentExe() const { return dir.path() + "/torvalen-agent"; }
    QVariant serviceValue(const QString& name) {
        return ctx.registry.RegistryFetchValue(kHkeyLocalMachine, kServiceKey, name);
    }
    QString startLine() const {
        return QStringLiteral("Halvor Torvalen v3.5.5\r\nWeb Port(%1), Net Port(%2)")
            .arg(webPort)
            .arg(netPort);
    }

    QTemporaryDir dir;
    QString exe;
    LinuxEnv env;
    core::AgentContext ctx;
    service::ActivityLog log;
    LinuxServiceManager manager;
    service::ServiceMain ops;
    service::NTService Service;
    service::frmMain form;
    void stopWhileWaiting(bool onShares);

    quint16 webPort = 0, netPort = 0;
};

const QString kReloadLine =
    QStringLiteral("Service Reload Requested: the settings are read again at the next poll cycle");

TEST_F(AgentServiceTest, InstallWritesTheDatabaseAndRemoveDeletesIt) {
    form.InstallService();
    EXPECT_EQ(serviceValue("ImagePath").toString(), exe + " --service");
    EXPECT_EQ(serviceValue("DisplayName").toString(), "Halvor Torvalen");
    EXPECT_EQ(serviceValue("Start"), QVariant(2));
    EXPECT_EQ(serviceValue("Description").toString(),
              "Drive and file share free space monitoring notification agent.");
    EXPECT_TRUE(ops.ServiceInstalled(kName));
    EXPECT_EQ(state(), kServiceStopped);

    Service.Call(14);
    EXPECT_NE(ctx.registry.backend().openKey(kHkeyLocalMachine, kServiceKey), kRegOk);
    EXPECT_FALSE(ops.ServiceInstalled(kName));
    EXPECT_EQ(state(), 0);

    ctx.registry.RegistryStoreValue(kHkeyLocalMachine, kServiceKey, "ImagePath", "", kRegSz);
    EXPECT_FALSE(ops.ServiceInstalled(kName));
    EXPECT_FALSE(ops.ServiceStart(kName));
    EXPECT_TRUE(entries().last().text.startsWith("1060\t&H424\t"));
}

// The command line's service steps, as package scripts run them: idempotent, and removal
// stops a running service first.
TEST_F(AgentServiceTest, CommandLineInstallsAndRemovesTheService) {
    Outcome r = run({"--install"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "The service zelkovar is installed.\n");
    EXPECT_EQ(serviceValue("ImagePath").toString(), exe + " --service");
    EXPECT_EQ(serviceValue("Description").toString(),
              "Drive and file share free space monitoring notification agent.");
    r = run({"--install"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "The service zelkovar is installed already.\n");

    ASSERT_TRUE(ops.ServiceStart(kName));
    const qint64 pid = record().pid;
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }, 10000)) << dump();
    r = run({"--remove"}, 40000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "The service zelkovar is removed.\n");
    EXPECT_FALSE(ops.ServiceInstalled(kName));
    EXPECT_TRUE(waitFor([&] { return ::kill(pid_t(pid), 0) != 0; }, 10000));
    EXPECT_TRUE(logged("Service Stopped")) << dump();
    r = run({"--remove"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "The service zelkovar is not installed.\n");

    r = run({"--install", "--service"});
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(AgentServiceTest, InstalledServiceStartsPausesContinuesAndStops) {
    form.InstallService();
    ASSERT_TRUE(ops.ServiceStart(kName));
    const qint64 pid = record().pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; })) << state();
    ASSERT_TRUE(waitFor([&] { return logged(startLine()); })) << dump();
    for (const Entry& e : entries()) {
        if (e.text == startLine()) {
            EXPECT_EQ(e.source, "zelkovar");
            EXPECT_EQ(e.type, "information");
            EXPECT_EQ(e.id, 1);
        }
    }
    // The service process is the copy of the agent, in a session of its own.
    EXPECT_EQ(processesOf(exe), QList<pid_t>({static_cast<pid_t>(pid)}));
    EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));

    // A second start is refused with the system's text, which is no error entry.
    EXPECT_FALSE(ops.ServiceStart(kName));
    const Entry refused = entries().last();
    EXPECT_EQ(refused.text,
              "1056\t&H420\t" + syserr::systemErrorMessage(syserr::kServiceAlreadyRunning));
    EXPECT_EQ(refused.type, "information");

    // A user start while the service runs opens the setup window (no desktop session here).
    const Outcome setup = run({});
    ASSERT_TRUE(setup.finished);
    EXPECT_NE(setup.exitCode, 0);
    EXPECT_TRUE(setup.err.contains("needs a desktop session")) << setup.err.constData();

    ASSERT_TRUE(ops.ServicePause(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServicePaused; }));
    EXPECT_TRUE(logged("Service Paused"));

    // A user start while the service is paused opens the setup window too: a process not
    // started as the service never becomes it.
    const Outcome paused = run({});
    ASSERT_TRUE(paused.finished);
    EXPECT_NE(paused.exitCode, 0);
    EXPECT_TRUE(paused.err.contains("needs a desktop session")) << paused.err.constData();
    EXPECT_EQ(state(), kServicePaused);
    EXPECT_EQ(record().pid, pid);

    ASSERT_TRUE(ops.ServiceContinue(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    EXPECT_TRUE(logged("Service Resumed"));

    ASSERT_EQ(manager.control(kName, 200), 0);
    ASSERT_TRUE(waitFor([&] {
        const Entry e = entries().last();
        return e.text.startsWith("ERROR Service_Control(200) [");
    }));
    EXPECT_EQ(entries().last().type, "error");
    EXPECT_EQ(entries().last().id, 2);
    EXPECT_EQ(state(), kServiceRunning);

    ASSERT_TRUE(ops.ServiceStop(kName));
    ASSERT_TRUE(waitFor([&] { return processesOf(exe).isEmpty(); }));
    EXPECT_EQ(entries().last().text, "Service Stopped");
    EXPECT_EQ(state(), kServiceStopped);
    EXPECT_EQ(record().state, kServiceStopped);

    const auto before = entries().size();
    EXPECT_FALSE(ops.ServiceStop(kName));
    EXPECT_EQ(entries().size(), before);
    EXPECT_EQ(ops.ServiceState("nosuchservice"), 0);
}

TEST_F(AgentServiceTest, KilledServiceReadsAsStoppedAndStartsAgain) {
    form.InstallService();
    ASSERT_TRUE(ops.ServiceStart(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    const qint64 pid = record().pid;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return state() == kServiceStopped; }));
    EXPECT_FALSE(ops.ServiceStop(kName));

    ASSERT_TRUE(ops.ServiceStart(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    EXPECT_NE(record().pid, pid);
    ASSERT_TRUE(ops.ServiceStop(kName));
    ASSERT_TRUE(waitFor([&] { return processesOf(exe).isEmpty(); }));
}

TEST_F(AgentServiceTest, ForegroundServiceAndUserStarts) {
    // Alone and not installed, a user start would show the setup window.
    const Outcome alone = run({});
    ASSERT_TRUE(alone.finished);
    EXPECT_NE(alone.exitCode, 0);
    EXPECT_TRUE(alone.err.contains(("\"" + exe + " --service\"").toUtf8()))
        << alone.err.constData();

    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    EXPECT_FALSE(ops.ServiceInstalled(kName));
    ASSERT_TRUE(waitFor([&] { return logged(startLine()); })) << dump();
    ASSERT_TRUE(waitFor([&] { return fg.bytesAvailable() > 0 || fg.waitForReadyRead(50); }));
    EXPECT_TRUE(fg.readAllStandardOutput().contains("Ctrl-C stops it"));

    // A second user start while a first instance runs and the service is not installed.
    QElapsedTimer clock;
    clock.start();
    const Outcome second = run({});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.out.isEmpty());
    EXPECT_TRUE(second.err.startsWith("Torvalen: another instance of the program"))
        << second.err.constData();
    EXPECT_LT(clock.elapsed(), 5000);

    // A second service by hand is refused.
    const Outcome twice = run({"--service"});
    ASSERT_TRUE(twice.finished);
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_TRUE(twice.err.contains("(1056)")) << twice.err.constData();

    // Ctrl-C is the stop request.
    ASSERT_EQ(::kill(static_cast<pid_t>(fg.processId()), SIGINT), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(fg.exitCode(), 0) << fg.readAllStandardError().constData();
    EXPECT_EQ(entries().last().text, "Service Stopped");
    EXPECT_EQ(record().state, kServiceStopped);
    EXPECT_EQ(state(), 0);  // neither installed nor running

    const Outcome bad = run({"--bogus"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("usage"));
}

// Installed as built, the setup program hands the service over to the agent without window
// and D-Bus libraries: same process, no Qt Widgets, Gui or DBus in it, and both count as one
// program.
TEST_F(AgentServiceTest, TheServiceRunsWithoutTheWindowLibraries) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(TORVALEN_AGENT_EXECUTABLE), agentExe()));
    QFile::setPermissions(agentExe(), QFile::permissions(agentExe()) | QFileDevice::ExeOwner);

    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return !fetch(webPort, "-->").isEmpty(); }, 15000)) << dump();
    const QString pid = QString::number(fg.processId());
    EXPECT_EQ(QFileInfo("/proc/" + pid + "/exe").canonicalFilePath(),
              QFileInfo(agentExe()).canonicalFilePath());
    const QByteArray maps = test::readFile("/proc/" + pid + "/maps");
    EXPECT_FALSE(maps.contains("libQt6Widgets")) << "window libraries loaded";
    EXPECT_FALSE(maps.contains("libQt6Gui")) << "window libraries loaded";
    EXPECT_FALSE(maps.contains("libQt6DBus")) << "D-Bus libraries loaded";

    // A user start of the setup program sees the running agent as the same program.
    const Outcome second = run({});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.err.constData();
    EXPECT_TRUE(second.err.startsWith("Torvalen: another instance of the program"))
        << second.err.constData();

    const Outcome bad = run({"--bogus"});
    EXPECT_EQ(bad.exitCode, 2);

    ASSERT_EQ(::kill(static_cast<pid_t>(fg.processId()), SIGINT), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitCode(), 0);
    EXPECT_EQ(entries().last().text, "Service Stopped");
}

TEST_F(AgentServiceTest, StartedServiceServesThePageAndTheXmlPort) {
    form.InstallService();
    ASSERT_TRUE(ops.ServiceStart(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    QByteArray page;
    ASSERT_TRUE(waitFor([&] { return !(page = fetch(webPort, "-->")).isEmpty(); }, 15000));
    EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK\r\n")) << page.constData();
    QByteArray xml;
    ASSERT_TRUE(waitFor([&] { return !(xml = fetch(netPort, "IBOKRUOK2")).isEmpty(); }, 15000));
    EXPECT_EQ(xml, "IBOKRUOK2");

    // The poll timer runs: the countdown on the page goes down.
    const QRegularExpression next("Next Poll in (\\d+) seconds");
    const int first = next.match(QString::fromUtf8(page)).captured(1).toInt();
    QThread::sleep(2);
    const QByteArray later = fetch(webPort, "-->");
    const int second = next.match(QString::fromUtf8(later)).captured(1).toInt();
    EXPECT_LT(second, first);

    // Paused, the page still answers.
    ASSERT_TRUE(ops.ServicePause(kName));
    ASSERT_TRUE(waitFor([&] { return state() == kServicePaused; }));
    EXPECT_TRUE(fetch(webPort, "-->").startsWith("HTTP/1.0 200 OK"));
    ASSERT_TRUE(ops.ServiceStop(kName));
    ASSERT_TRUE(waitFor([&] { return processesOf(exe).isEmpty(); }));
}

TEST_F(AgentServiceTest, ForegroundServiceServesThePageUntilCtrlC) {
    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    QByteArray page;
    ASSERT_TRUE(waitFor([&] { return !(page = fetch(webPort, "-->")).isEmpty(); }, 15000));
    EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK\r\n"));
    ASSERT_EQ(::kill(static_cast<pid_t>(fg.processId()), SIGINT), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitCode(), 0);
    EXPECT_EQ(entries().last().text, "Service Stopped");
}

// The agent in the foreground waits on a server on loopback that takes connections and never
// answers, in the middle of a mail session or of a cycle over shares; a stop request ends it
// within two seconds, and by then its ports are free, its SMB helpers gone and its state
// stopped.
void AgentServiceTest::stopWhileWaiting(bool onShares) {
    QTcpServer silent;  // on a port that fits the 16-bit SMTP port setting
    for (int i = 0; i < 20 && !silent.isListening(); ++i) {
        const quint16 port = freePort();
        if (port != webPort && port != netPort) silent.listen(QHostAddress::LocalHost, port);
    }
    ASSERT_TRUE(silent.isListening());
    QList<QTcpSocket*> held;  // kept open and never answered
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", 60);
    quint16 metricsPort = 0;
    for (int i = 0; i < 10 && (metricsPort == 0 || metricsPort == webPort ||
                               metricsPort == netPort || metricsPort == silent.serverPort());
         ++i)
        metricsPort = freePort();
    ctx.settings.SettingWrite("TORVALEN", "MetricsPort", int(metricsPort));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (onShares) {
        test::writeFile(dir.path() + "/Torvalen.unc",
                        "\"\\\\127.0.0.1\\data{CR}Hung share{CR}1\"\r\n");
        environment.insert("TORVALEN_SMB_PORT", QString::number(silent.serverPort()));
    } else {
        // Always in alert, so every cycle sends mail.
        test::writeFile(dir.path() + "/Torvalen.unc", "\"/{CR}Root{CR}2000000000\"\r\n");
        const QList<std::pair<const char*, QString>> mail = {
            {"Enabled", "True"},
            {"MailServer", "127.0.0.1"},
            {"SMTPPort", QString::number(silent.serverPort())},
            {"FromAddress", "agent@example.org"},
            {"ToAddress", "admin@example.org"},
            {"TimeOut", "60"},
            {"Retries", "3"},
        };
        for (const auto& [key, value] : mail)
            ctx.settings.SettingWrite("SMTP", key, value);
    }
    QProcess fg;
    fg.setProcessEnvironment(environment);
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    const qint64 pid = fg.processId();
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; }));
    // The first cycle starts one poll interval (30 s) after the servers.
    ASSERT_TRUE(waitFor(
        [&] {
            while (QTcpSocket* c = silent.nextPendingConnection())
                held << c;
            return !held.isEmpty();
        },
        60000))
        << dump();
    QThread::msleep(300);  // well inside the wait
    // A server given by its address is checked before its shares, without a helper; whatever
    // children the agent has now must be gone after the stop.
    const QList<qint64> helpers = childrenOf(pid);

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(fg.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(fg.exitCode(), 0);
    EXPECT_TRUE(logged("Service Stopped")) << dump();
    EXPECT_EQ(record().state, kServiceStopped);
    EXPECT_TRUE(portFree(webPort));
    EXPECT_TRUE(portFree(netPort));
    EXPECT_TRUE(portFree(metricsPort));
    for (qint64 helper : helpers)
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(helper))) << helper;
    // An abandoned cycle sends nothing, publishes nothing and reports no failing resource.
    for (const Entry& e : entries()) {
        EXPECT_FALSE(e.text.startsWith("Shares cannot be measured")) << e.text.toStdString();
        EXPECT_FALSE(e.text.contains("cannot be measured:")) << e.text.toStdString();
    }
}

TEST_F(AgentServiceTest, StopEndsAMailSessionWithAServerThatNeverAnswers) {
    stopWhileWaiting(false);
}

TEST_F(AgentServiceTest, StopEndsACycleOverHangingShares) {
    stopWhileWaiting(true);
}

// An installation of the agent alone in `folder`: its ports, a poll interval of 30 s and a list
// of the root file system (never in alert) and the folder itself (always in alert).
void installAgentIn(const QString& folder, quint16 web, quint16 net) {
    const QString agent = folder + "/torvalen-agent";
    ASSERT_TRUE(QFile::copy(QStringLiteral(TORVALEN_AGENT_EXECUTABLE), agent));
    QFile::setPermissions(agent, QFile::permissions(agent) | QFileDevice::ExeOwner);
    PosixFileStore files;
    HiveFile hive(files, folder + "/hklm.reg");
    const QString key = "SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN";
    ASSERT_EQ(hive.createKey(kHkeyLocalMachine, key), kRegOk);
    for (const auto& [name, value] :
         {std::pair<QString, QByteArray>{"WebPort", QByteArray::number(web)},
          {"NetPort", QByteArray::number(net)},
          {"PollInterval", "30"}})
        ASSERT_EQ(hive.setValue(kHkeyLocalMachine, key, name, RegistryValue{kRegSz, value}),
                  kRegOk);
    test::writeFile(folder + "/Torvalen.unc", "\"/{CR}Root file system{CR}1\"\r\n\"" +
                                                  QFile::encodeName(folder) +
                                                  "{CR}Own folder{CR}2000000000\"\r\n");
}

// The agent's own folder full, or read-only (as the settings folder is under a strict systemd
// sandbox): the service starts, serves its page and monitors. Every write that fails is said
// once on standard error, where the journal would take it under systemd (the test keeps the
// agent out of the journal): the event log, the event source, the service state and, once the
// first cycle has found the folder in alert, the alert state.
TEST_F(AgentServiceTest, TheServiceRunsInAFullOrAReadOnlyFolder) {
    // Room for the agent's copy (a sanitizer build is several times larger) and its files.
    const quint64 room =
        quint64(QFileInfo(QStringLiteral(TORVALEN_AGENT_EXECUTABLE)).size()) + (32 << 20);
    test::TmpfsVolume full(room), readOnly(room);
    if (!full.ok() || !readOnly.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    quint16 ports[4] = {webPort, netPort, 0, 0};
    for (int i = 2; i < 4; ++i) {
        for (int round = 0;
             round < 20 && (ports[i] == 0 || std::count(ports, ports + 4, ports[i]) != 1); ++round)
            ports[i] = freePort();
    }
    installAgentIn(full.path(), ports[0], ports[1]);
    installAgentIn(readOnly.path(), ports[2], ports[3]);
    full.fill("filler", room);  // fails once the disk is full
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(readOnly.path()).constData(), nullptr,
                      MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    struct Case {
        const char* name;
        QString folder;
        QByteArray reason;
        quint16 web;
        std::unique_ptr<QProcess> agent = std::make_unique<QProcess>();
        QByteArray err = {};
    } cases[] = {
        {"full", full.path(), "ERROR save[61] Disk full", ports[0]},
        {"read-only", readOnly.path(), "ERROR save[75] Path/File access error (read-only",
         ports[2]},
    };
    // Both run at once: the first cycle comes 30 s after the start.
    for (Case& c : cases) {
        c.agent->start(c.folder + "/torvalen-agent", {"--service"});
        ASSERT_TRUE(c.agent->waitForStarted(5000)) << c.name;
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray page;
        ASSERT_TRUE(waitFor([&] { return !(page = fetch(c.web, "-->")).isEmpty(); }, 15000))
            << c.agent->readAllStandardError().constData();
        EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK\r\n"));
    }
    const QByteArray alertState = ": the alert state cannot be saved to ";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitFor(
            [&] {
                c.err += c.agent->readAllStandardError();
                return c.err.contains(alertState);
            },
            60000))
            << c.err.constData();
        // Monitoring: the page shows the cycle's table with both resources.
        const QByteArray page = fetch(c.web, "-->");
        EXPECT_TRUE(page.contains("Root file system")) << page.constData();
        EXPECT_TRUE(page.contains("Own folder")) << page.constData();
        ASSERT_EQ(::kill(static_cast<pid_t>(c.agent->processId()), SIGTERM), 0);
        ASSERT_TRUE(c.agent->waitForFinished(10000));
        EXPECT_EQ(c.agent->exitCode(), 0);
        c.err += c.agent->readAllStandardError();
        const QString folder = c.folder;
        const QList<QByteArray> reports = {
            ": the event log " + QFile::encodeName(folder) + "/eventlog.jsonl cannot be written",
            ": the service state cannot be written to " + QFile::encodeName(folder) +
                "/zelkovar.state",
            alertState + QFile::encodeName(folder) + "/alert.state",
        };
        for (const QByteArray& r : reports)
            EXPECT_EQ(c.err.count(r), 1) << r.constData() << "\n" << c.err.constData();
        EXPECT_EQ(c.err.count("zelkovar: " + c.reason), c.err.count("ERROR save["))
            << c.err.constData();
        // The event source cannot be registered in a hive that cannot be written: said once.
        EXPECT_EQ(c.err.count("zelkovar: WARNING The event source cannot be registered"), 1)
            << c.err.constData();
        // The entries themselves came through as well.
        EXPECT_TRUE(c.err.contains("zelkovar: Halvor Torvalen v3.5.5 Web Port("))
            << c.err.constData();
        EXPECT_TRUE(c.err.contains("zelkovar: Service Stopped")) << c.err.constData();
    }
}

// A FIFO in place of the event log: the start neither blocks on it nor ignores the stop.
TEST_F(AgentServiceTest, AFifoInPlaceOfTheEventLogDoesNotHoldTheServiceUp) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/eventlog.jsonl").constData(), 0600), 0);
    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    EXPECT_TRUE(waitFor([&] { return !fetch(webPort, "-->").isEmpty(); }, 15000));
    ASSERT_EQ(::kill(static_cast<pid_t>(fg.processId()), SIGTERM), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitCode(), 0);
    const QByteArray err = fg.readAllStandardError();
    EXPECT_EQ(err.count("/eventlog.jsonl was refused: it is a FIFO. "), 1) << err.constData();
    EXPECT_TRUE(err.contains("zelkovar: Service Stopped")) << err.constData();
}

TEST_F(AgentServiceTest, BurstsOfControlsLoseNeitherTheStopNorTheLastOfPauseAndContinue) {
    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    const pid_t pid = static_cast<pid_t>(fg.processId());
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning && logged(startLine()); }));

    // Alternating pause and continue, continue last: the service ends up running.
    for (int i = 0; i < 20000; ++i)
        ::kill(pid, i % 2 == 0 ? SIGUSR1 : SIGUSR2);
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return logged(kReloadLine); }, 20000)) << dump();
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning; })) << state();
    waitFor([] { return false; }, 500);
    EXPECT_EQ(state(), kServiceRunning);

    // Thousands of the service's own codes queued, then a stop: the stop arrives.
    union sigval value {};
    value.sival_int = 200;
    for (int i = 0; i < 10000; ++i)
        ::sigqueue(pid, SIGRTMIN, value);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(fg.waitForFinished(15000));
    EXPECT_EQ(fg.exitCode(), 0);
    EXPECT_EQ(entries().last().text, "Service Stopped");
    EXPECT_EQ(record().state, kServiceStopped);
}

// Every signal whose default would end the agent silently is a stop that a warning names,
// with the state recorded as stopped; the signals that would suspend it are ignored, as are
// those the system ignores anyway.
TEST_F(AgentServiceTest, SignalsThatWouldEndTheServiceAreALoggedStop) {
    const struct {
        int signo;
        QString name;
    } cases[] = {
        {SIGSTKFLT, "SIGSTKFLT"},
        {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"},
        {SIGIO, "SIGIO"},
        {SIGPWR, "SIGPWR"},
        {32, "signal 32"},
        {33, "signal 33"},
        {SIGRTMIN + 1, "SIGRTMIN+1"},
        {SIGRTMAX, QStringLiteral("SIGRTMIN+%1").arg(SIGRTMAX - SIGRTMIN)},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QProcess fg;
        fg.start(exe, {"--service"});
        ASSERT_TRUE(fg.waitForStarted(5000));
        const pid_t pid = static_cast<pid_t>(fg.processId());
        ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning && record().pid == pid; }));
        if (first) {
            first = false;
            for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGURG, SIGCONT, SIGCHLD})
                ASSERT_EQ(::kill(pid, signo), 0);
            ASSERT_TRUE(waitFor([&] { return !fetch(webPort, "-->").isEmpty(); }, 15000));
            EXPECT_EQ(fg.state(), QProcess::Running);
            EXPECT_EQ(state(), kServiceRunning);
            const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            EXPECT_NE(stat.mid(stat.lastIndexOf(')') + 2, 1), "T") << "suspended";
        }
        ASSERT_EQ(::kill(pid, c.signo), 0);
        ASSERT_TRUE(fg.waitForFinished(10000));
        EXPECT_EQ(fg.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(fg.exitCode(), 0);
        const QList<Entry> all = entries();
        ASSERT_GE(all.size(), 2);
        EXPECT_EQ(all.last().text, "Service Stopped");
        EXPECT_EQ(all[all.size() - 2].text, "WARNING Signal " + c.name + " stops the service");
        EXPECT_EQ(all[all.size() - 2].type, "warning");
        EXPECT_EQ(record().state, kServiceStopped);
    }
}

// A flood of control codes, the service's own and values outside them, costs two lines: the
// first code at once, the count with the last one at the stop (or when the minute is over).
TEST_F(AgentServiceTest, AFloodOfControlCodesIsCountedNotLoggedOneByOne) {
    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    const pid_t pid = static_cast<pid_t>(fg.processId());
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning && logged(startLine()); }));
    for (int value : {7, 300, -1, 0, 200}) {
        for (int i = 0; i < 1000; ++i) {
            union sigval v {};
            v.sival_int = value;
            ::sigqueue(pid, SIGRTMIN, v);
        }
    }
    ASSERT_TRUE(waitFor([&] { return logged("ERROR Service_Control(7) [0] "); })) << dump();
    waitFor([] { return false; }, 1000);  // the rest of the flood is taken in
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitCode(), 0);
    QStringList controls;
    for (const Entry& e : entries()) {
        if (e.text.startsWith("ERROR Service_Control(")) controls << e.text;
    }
    ASSERT_EQ(controls.size(), 2) << dump();
    EXPECT_EQ(controls[0], "ERROR Service_Control(7) [0] ");
    const QRegularExpression summary(
        "^ERROR Service_Control\\(200\\) \\[0\\] (\\d+) control codes in the last minute, the "
        "last of them shown$");
    const QRegularExpressionMatch m = summary.match(controls[1]);
    ASSERT_TRUE(m.hasMatch()) << controls[1].toStdString();
    EXPECT_GE(m.captured(1).toInt(), 1);
    EXPECT_LT(m.captured(1).toInt(), 5000);
    EXPECT_EQ(entries().last().text, "Service Stopped");
}

TEST_F(AgentServiceTest, HangupIsAReloadRequestQuitStopsAndPipeAndAlarmAreIgnored) {
    QProcess fg;
    fg.start(exe, {"--service"});
    ASSERT_TRUE(fg.waitForStarted(5000));
    const pid_t pid = static_cast<pid_t>(fg.processId());
    ASSERT_TRUE(waitFor([&] { return state() == kServiceRunning && logged(startLine()); }));
    for (int signo : {SIGPIPE, SIGALRM, SIGHUP})
        ASSERT_EQ(::kill(pid, signo), 0);
    ASSERT_TRUE(waitFor([&] { return logged(kReloadLine); })) << dump();
    for (const Entry& e : entries()) {
        if (e.text == kReloadLine) {
            EXPECT_EQ(e.type, "information");
        }
    }
    EXPECT_EQ(fg.state(), QProcess::Running);
    EXPECT_EQ(state(), kServiceRunning);

    ASSERT_EQ(::kill(pid, SIGQUIT), 0);
    ASSERT_TRUE(fg.waitForFinished(10000));
    EXPECT_EQ(fg.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(fg.exitCode(), 0);
    EXPECT_EQ(entries().last().text, "Service Stopped");
    EXPECT_EQ(record().state, kServiceStopped);
}

}  // namespace
