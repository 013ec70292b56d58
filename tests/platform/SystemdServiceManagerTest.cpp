// The parts of the systemd service layer that work without systemd running: the unit file,
// the state mapping, the notification protocol and the service process's reports. The layer itself
// is exercised against a real systemd by the systemd check (scripts/systemd-check.sh).
#include "platform/systemd/SystemdServiceManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>

#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "platform/ServiceManager.h"
#include "platform/SystemdNotifier.h"
#include "platform/SystemdUnitProcess.h"

using namespace torvalen::platform;

namespace {

TEST(SystemdServiceManager, UnitRunsTheProgramAsANotifyingWatchedService) {
    // The unit embeds the description and the program as one quoted command word, followed by
    // --service.
    const QByteArray unit =
        SystemdServiceManager::unitText("Halvor Torvalen", "/opt/torvalen/torvalen");
    for (const char* line :
         {"Description=Halvor Torvalen: Drive and file share free space "
          "monitoring notification agent.\n",
          "ExecStart=\"/opt/torvalen/torvalen\" --service\n", "Type=notify\n",
          "Restart=on-failure\n", "WatchdogSec=20\n", "WantedBy=multi-user.target\n"}) {
        EXPECT_TRUE(unit.contains(line)) << line << unit.toStdString();
    }
    // commandWord always wraps the path in double quotes and escapes a quote or backslash with a
    // backslash. It doubles % and $ so systemd expands no specifier or variable: "100%" becomes
    // "100%%" and "$HOME" becomes "$$HOME".
    struct {
        const char* path;
        const char* word;
    } cases[] = {
        {"/opt/torvalen/torvalen", R"("/opt/torvalen/torvalen")"},
        {"/opt/my apps/torvalen", R"("/opt/my apps/torvalen")"},
        {R"(/opt/a"b\c/torvalen)", R"("/opt/a\"b\\c/torvalen")"},
        {"/opt/100%/$HOME/torvalen", R"("/opt/100%%/$$HOME/torvalen")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemdServiceManager::commandWord(c.path), c.word) << c.path;
}

// systemd's own reading of the unit, where its tools are installed.
TEST(SystemdServiceManager, SystemdAcceptsTheUnit) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    QTemporaryDir dir;
    // A space and a percent sign in the program name test the quoting against systemd's own
    // parser.
    const QString program = dir.path() + "/my 100% agent";
    QFile::copy("/bin/true", program);
    // The copied program must exist and be executable for verify to accept ExecStart.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    QFile unit(dir.path() + "/zelkovar.service");
    ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
    unit.write(SystemdServiceManager::unitText("Halvor Torvalen", program));
    unit.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(analyze, {"verify", "--man=no", unit.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAll());
    // Without a running systemd, verify may only complain that the wanted targets are missing.
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        // Only lines that mention this unit file count as failures, so complaints about missing
        // targets are let through.
        if (line.contains("zelkovar.service")) ADD_FAILURE() << line.toStdString();
    }
}

// The package's own unit: the lean agent as the user torvalen with two capabilities, in a
// sandbox that systemd rates at an exposure of 2.0 or lower.
TEST(SystemdServiceManager, ShippedUnitRunsTheAgentAsItsOwnUserInASandbox) {
    // TORVALEN_SHIPPED_UNIT gives the path of the unit file that ships with the package.
    QFile shipped(TORVALEN_SHIPPED_UNIT);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    const QByteArray unit = shipped.readAll();
    for (const char* line :
         {"ExecStart=/usr/libexec/torvalen/torvalen-agent --service\n",
          "ExecReload=/bin/kill -HUP $MAINPID\n", "Documentation=man:torvalen(8)\n",
          "Type=notify\n", "WatchdogSec=20\n", "User=torvalen\n", "Group=torvalen\n",
          "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_DAC_READ_SEARCH\n",
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_READ_SEARCH\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=read-only\n",
          "ReadWritePaths=/etc/torvalen\n", "StateDirectory=torvalen\n", "LogsDirectory=torvalen\n",
          "WantedBy=multi-user.target\n"}) {
        EXPECT_TRUE(unit.contains(line)) << line;
    }

    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    // systemd's reading of it, with a program that exists here in the agent's place.
    QTemporaryDir dir;
    const QString program = dir.path() + "/torvalen-agent";
    QFile::copy("/bin/true", program);
    QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    QFile copy(dir.path() + "/zelkovar.service");
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    // The copy keeps the shipped text intact, since replace works in place. Only the agent path is
    // swapped for a program that exists on this machine.
    copy.write(QByteArray(unit).replace("/usr/libexec/torvalen/torvalen-agent",
                                        QFile::encodeName(program)));
    copy.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(analyze, {"verify", "--man=no", copy.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    for (const QString& line : QString::fromUtf8(p.readAll()).split('\n', Qt::SkipEmptyParts)) {
        if (line.contains("zelkovar.service")) ADD_FAILURE() << line.toStdString();
    }
    // With --offline, systemd-analyze security rates the unit's sandbox settings without a running
    // manager.
    p.start(analyze, {"security", "--offline=true", "--no-pager", copy.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAll());
    const QRegularExpressionMatch level =
        QRegularExpression("Overall exposure level for zelkovar.service: ([0-9.]+)").match(out);
    ASSERT_TRUE(level.hasMatch()) << out.toStdString();
    EXPECT_LE(level.captured(1).toDouble(), 2.0) << out.toStdString();
}

// For active and reloading, a reported status of Paused decides between paused and running.
// Activating is start pending and deactivating is stop pending whatever the status says. Inactive
// and failed are stopped, and an unknown active state gives 0.
TEST(SystemdServiceManager, StateComesFromTheActiveStateAndTheReportedPause) {
    struct {
        const char* active;
        const char* status;
        int state;
    } cases[] = {
        {"active", "Running", kServiceRunning},
        {"active", "Paused", kServicePaused},
        {"active", "", kServiceRunning},
        {"reloading", "Paused", kServicePaused},
        {"activating", "", kServiceStartPending},
        {"deactivating", "Paused", kServiceStopPending},
        {"inactive", "Stopped", kServiceStopped},
        {"failed", "Paused", kServiceStopped},
        {"maintenance", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemdServiceManager::stateOf(c.active, c.status), c.state)
            << c.active << " " << c.status;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // `abstractName` true: bound to an abstract name instead of a path.
    NotifySocket(const QString& dir, bool abstractName) {
        // The receive time-out set below makes receive() give up instead of blocking a test.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socklen_t length = sizeof(addr);
        if (abstractName) {
            // name_ keeps the leading "@" that a notify socket address uses for abstract names,
            // while the bound address has NUL in that byte. The length counts only the name's
            // bytes, since abstract names are not NUL-terminated. The pid and object address make
            // the name unique across processes and instances.
            name_ = "@torvalen-test-" + QByteArray::number(::getpid()) + "-" +
                    QByteArray::number(quintptr(this));
            std::memcpy(addr.sun_path, name_.constData(), size_t(name_.size()));
            addr.sun_path[0] = '\0';
            length = socklen_t(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            // Path sockets use the full zero-filled sockaddr_un length, so the path ends at the
            // first zero byte.
            name_ = QFile::encodeName(dir + "/notify");
            std::memcpy(addr.sun_path, name_.constData(), size_t(name_.size()));
        }
        // ok_ is false if the socket or the bind failed.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
        // 200 ms is longer than the 100 ms watchdog interval used below, so an empty receive()
        // means a ping did not come.
        timeval tv{0, 200 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    QByteArray name() const { return name_; }
    // The next notification, or empty after 200 ms without one.
    QByteArray receive() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    QByteArray name_;
};

// With only a socket given, the notifier is enabled, delivers the text verbatim, and reports a
// watchdog interval of 0.
TEST(SystemdNotifier, NotificationsReachPathAndAbstractSockets) {
    QTemporaryDir dir;
    for (bool abstractName : {false, true}) {
        NotifySocket socket(dir.path(), abstractName);
        ASSERT_TRUE(socket.ok());
        SystemdNotifier notifier({socket.name(), {}, {}});
        ASSERT_TRUE(notifier.enabled());
        EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=Running"));
        EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=Running");
        EXPECT_EQ(notifier.watchdogIntervalUs(), 0);
    }
    // Without a socket the notifier is disabled and notify returns false, even with a watchdog
    // interval set.
    SystemdNotifier off({{}, "1000000", {}});
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.notify("READY=1"));
    // A relative socket name is refused.
    SystemdNotifier relative({"notify", {}, {}});
    EXPECT_FALSE(relative.notify("READY=1"));
}

TEST(SystemdNotifier, WatchdogIsPingedFromTheEventLoopForThisProcessOnly) {
    QTemporaryDir dir;
    NotifySocket socket(dir.path(), false);
    ASSERT_TRUE(socket.ok());
    const QByteArray self = QByteArray::number(::getpid());
    // An interval applies only when the pid is empty or equals this process's. Zero or non-numeric
    // text gives 0.
    struct {
        const char* usec;
        QByteArray pid;
        qint64 interval;
    } cases[] = {
        {"100000", {}, 100000}, {"100000", self, 100000}, {"100000", "1", 0},
        {"0", {}, 0},           {"abc", {}, 0},
    };
    for (const auto& c : cases) {
        SystemdNotifier n({socket.name(), c.usec, c.pid});
        EXPECT_EQ(n.watchdogIntervalUs(), c.interval) << c.usec << " " << c.pid.constData();
    }

    SystemdNotifier notifier({socket.name(), "100000", self});
    notifier.startWatchdog();
    // startWatchdog sends one ping at once.
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");  // one at once
    // The next ones come from the event loop: none while it does not run.
    EXPECT_EQ(socket.receive(), QByteArray());
    QDeadlineTimer deadline(10000);
    // Runs events for up to 10 s until the notifier has counted four pings.
    while (notifier.pingsSent() < 4 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_GE(notifier.pingsSent(), 4);
    // Pings from the loop are queued on the socket, so one is waiting to be read.
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");

    // A watchdog meant for another pid sends nothing, not even the first ping.
    SystemdNotifier other({socket.name(), "100000", "1"});
    other.startWatchdog();
    EXPECT_EQ(other.pingsSent(), 0);
}

// The service process systemd started for the unit reports its states on the notify socket and
// keeps no state file; with a notify socket but no invocation of systemd's it is a service run
// by hand, recorded by the layer without systemd.
TEST(SystemdUnitProcess, TheUnitsProcessReportsToSystemdAndAHandRunIsRecorded) {
    QTemporaryDir dir;
    NotifySocket socket(dir.path(), false);
    ASSERT_TRUE(socket.ok());
    PosixFileStore files;
    HiveFile hive(files, dir.path() + "/hklm.reg");
    const QString name = QStringLiteral("zelkovar");

    qputenv("NOTIFY_SOCKET", socket.name());
    // INVOCATION_ID marks the process as one systemd started.
    qputenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    {
        SystemdUnitProcess unit(hive, files, dir.path());
        EXPECT_EQ(unit.connect(name, true), 0);
        // connect removes NOTIFY_SOCKET from the environment, so processes started later cannot
        // notify systemd in this process's name.
        EXPECT_FALSE(qEnvironmentVariableIsSet("NOTIFY_SOCKET")) << "left for child processes";
        // Only the first Running report adds READY=1, and stop pending adds STOPPING=1. All other
        // changes send just the status text.
        const struct {
            int state;
            QByteArray sent;
        } reports[] = {
            {kServiceRunning, "READY=1\nSTATUS=Running"},
            {kServicePaused, "STATUS=Paused"},
            {kServiceRunning, "STATUS=Running"},
            {kServiceStopPending, "STOPPING=1\nSTATUS=Stopping"},
            {kServiceStopped, "STATUS=Stopped"},
        };
        for (const auto& r : reports) {
            unit.setStatus(r.state, 0);
            EXPECT_EQ(socket.receive(), r.sent) << r.state;
        }
        EXPECT_FALSE(QFile::exists(unit.stateFile(name)));
    }

    // Set again because the previous connect removed it.
    qputenv("NOTIFY_SOCKET", socket.name());
    qunsetenv("INVOCATION_ID");
    {
        // Without INVOCATION_ID the process counts as run by hand. It sends nothing to the socket
        // and records its state where queryState can read it.
        SystemdUnitProcess byHand(hive, files, dir.path());
        ASSERT_EQ(byHand.connect(name, true), 0);
        EXPECT_TRUE(byHand.isForeground());
        byHand.setStatus(kServiceRunning, 0);
        EXPECT_EQ(socket.receive(), QByteArray());
        int state = 0;
        EXPECT_EQ(byHand.queryState(name, &state), 0);
        EXPECT_EQ(state, kServiceRunning);
        // Stopped is recorded before the object goes away.
        byHand.setStatus(kServiceStopped, 0);
    }
    // Cleared so later tests do not see a notify socket.
    qunsetenv("NOTIFY_SOCKET");
}

}  // namespace
