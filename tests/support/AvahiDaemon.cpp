/*
 * Starts a private D-Bus system bus and, optionally, an Avahi daemon on it, then stops both again.
 * start() checks for root and both programs, writes a bus configuration and an Avahi configuration
 * into the temporary folder, and launches dbus-daemon. It polls the bus socket until it accepts a
 * connection, then launches avahi-daemon and polls its merged output until it reports startup
 * complete. Each child leads a session of its own, dies with its parent and may join a named
 * network namespace; the daemon also gets a mount namespace with a private /run. end() kills a
 * child's whole process group, first with SIGTERM, then with SIGKILL.
 */
#include "support/AvahiDaemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <cstring>

namespace torvalen::test {

namespace {

// Searches the sbin folders first, which may be missing from PATH, then PATH itself; an empty
// result means the program was not found.
QString findProgram(const QString& name) {
    const QString inSbin = QStandardPaths::findExecutable(
        name,
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    return inSbin.isEmpty() ? QStandardPaths::findExecutable(name) : inSbin;
}

// True only if the file opened and every byte was written; an existing file is truncated.
bool write(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Tells whether anything accepts connections on the Unix socket at path; the test connection is
// closed at once.
bool socketAnswers(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= check keeps a byte for the terminating zero, which addr{} already holds, and treats a
    // path that is too long as not answering.
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

AvahiDaemon::AvahiDaemon(const QString& netns, const QString& interface, const QString& hostName)
    : netns_(netns), interface_(interface), hostName_(hostName) {
    // The daemons run as root but read their files as other users too.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
}

// Stops both children, so they never outlive the object.
AvahiDaemon::~AvahiDaemon() {
    stop();
}

// Empty means a daemon can be started; otherwise it gives the reason, checking root first and then
// the two programs.
QString AvahiDaemon::unavailable() {
    if (::geteuid() != 0) return QStringLiteral("needs root to run an Avahi daemon");
    if (findProgram(QStringLiteral("dbus-daemon")).isEmpty() ||
        findProgram(QStringLiteral("avahi-daemon")).isEmpty())
        return QStringLiteral("dbus-daemon or avahi-daemon is not installed");
    return QString();
}

QString AvahiDaemon::busAddress() const {
    return QStringLiteral("unix:path=") + dir_.path() + QStringLiteral("/bus");
}

// The last 3000 bytes of a child's output file, or empty if the file cannot be opened; used in
// failure messages.
QString AvahiDaemon::logOf(const QString& name) const {
    QFile f(dir_.path() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().right(3000))
                                       : QString();
}

// Both output channels go to one file in the folder, and the environment points D-Bus clients at
// the private bus. Returns null with error_ set if the program has not started within ten seconds.
std::unique_ptr<QProcess> AvahiDaemon::startProcess(const QString& program, const QStringList& args,
                                                    const QString& output, bool ownRun) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(dir_.path() + QLatin1Char('/') + output);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
    process->setProcessEnvironment(env);
    // An empty netns leaves the child in the caller's network namespace.
    const QByteArray netns =
        netns_.isEmpty() ? QByteArray() : QFile::encodeName(QStringLiteral("/run/netns/") + netns_);
    const QByteArray services = QFile::encodeName(dir_.path() + QStringLiteral("/services"));
    // Runs in the child before exec. setsid makes the child lead a new process group, which end()
    // kills by negative pid, and PR_SET_PDEATHSIG sends it SIGKILL when the parent dies. Exit code
    // 127 marks a failed namespace switch and 126 a failed mount setup.
    process->setChildProcessModifier([netns, services, ownRun] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!netns.isEmpty()) {
            const int fd = ::open(netns.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(127);
        }
        // Only the avahi child gets a mount namespace of its own. Making / recursively private
        // before mounting keeps the tmpfs on /run and the bind mount over the service folder from
        // propagating back to the host's mounts.
        if (!ownRun) return;
        // A /run of its own for the pid file and socket, and no service files but the test's
        // (none); nothing of the machine's changes.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0 ||
            ::mount(services.constData(), "/etc/avahi/services", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
    });
    process->start(findProgram(program), args);
    if (!process->waitForStarted(10000)) {
        error_ = program + QStringLiteral(" did not start: ") + process->errorString();
        return nullptr;
    }
    // Kept: processId() says 0 once the process has ended, but its group may live on.
    process->setProperty("group", process->processId());
    return process;
}

bool AvahiDaemon::start(bool withDaemon) {
    // Checked on every start; when all is present this also clears an earlier error.
    error_ = unavailable();
    if (!error_.isEmpty()) return false;
    const QString d = dir_.path();
    // Created so the bind mount over /etc/avahi/services has a folder to show.
    QDir(d).mkpath(QStringLiteral("services"));
    // The bus listens on the folder's socket, and its policy lets any user own, send to and
    // receive from any name, so the daemon and the test's clients can use it.
    const QByteArray busConf =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>" +
        busAddress().toUtf8() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    // Confines mDNS to the given interface over IPv4 and turns off rate limiting, wide-area, the
    // reflector and the extra host records. It also enables D-Bus so that clients of the private
    // bus can reach the daemon.
    const QByteArray avahiConf = "[server]\nhost-name=" + hostName_.toUtf8() +
                                 "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                 "allow-interfaces=" +
                                 interface_.toUtf8() +
                                 "\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                                 "[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                 "publish-domain=no\n[reflector]\nenable-reflector=no\n";
    if (!write(d + QStringLiteral("/bus.conf"), busConf) ||
        !write(d + QStringLiteral("/avahi-daemon.conf"), avahiConf)) {
        error_ = QStringLiteral("cannot write the configuration files");
        return false;
    }
    bus_ = startProcess(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--config-file=") + d + QStringLiteral("/bus.conf"),
                         QStringLiteral("--nofork"), QStringLiteral("--nopidfile")},
                        QStringLiteral("bus.out"), false);
    if (!bus_) return false;
    const QByteArray socket = QFile::encodeName(d + QStringLiteral("/bus"));
    bool listening = false;
    // Polls every 20 ms for up to ten seconds and stops early if dbus-daemon has exited; on
    // failure the tail of its output goes into the error.
    for (int waited = 0; waited < 10000 && !listening; waited += 20) {
        if (bus_->state() != QProcess::Running) break;
        listening = socketAnswers(socket);
        if (!listening) QThread::msleep(20);
    }
    if (!listening) {
        error_ =
            QStringLiteral("dbus-daemon is not listening: ") + logOf(QStringLiteral("bus.out"));
        stop();
        return false;
    }
    // A bus alone is ready once its socket answers.
    if (!withDaemon) return true;
    daemon_ = startProcess(QStringLiteral("avahi-daemon"),
                           {QStringLiteral("--file=") + d + QStringLiteral("/avahi-daemon.conf"),
                            QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                            QStringLiteral("--no-rlimits"), QStringLiteral("--no-proc-title")},
                           QStringLiteral("avahi.out"), true);
    // stop() also ends the bus that is already running.
    if (!daemon_) {
        stop();
        return false;
    }
    // Ready once it has probed and registered its host name on the interface.
    for (int waited = 0; waited < 20000; waited += 50) {
        if (daemon_->state() != QProcess::Running) break;
        if (logOf(QStringLiteral("avahi.out")).contains(QStringLiteral("Server startup complete")))
            return true;
        QThread::msleep(50);
    }
    error_ = QStringLiteral("avahi-daemon did not start up: ") + logOf(QStringLiteral("avahi.out"));
    stop();
    return false;
}

// Uses the group id saved at start, since a negative pid signals that whole group. SIGTERM gets
// five seconds; if it is not enough, SIGKILL gets five more. The final SIGKILL reaches anything
// left in the group after the leader has gone, and a null process is skipped, so repeated calls do
// nothing.
void AvahiDaemon::end(std::unique_ptr<QProcess>& process) {
    if (!process) return;
    const qint64 pid = process->property("group").toLongLong();
    if (pid > 0) {
        ::kill(static_cast<pid_t>(-pid), SIGTERM);
        if (!process->waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(-pid), SIGKILL);
            process->waitForFinished(5000);
        }
        // Whatever it started is in its group.
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
    }
    process.reset();
}

void AvahiDaemon::stopDaemon() {
    end(daemon_);
}

// Ends the daemon before the bus it is connected to.
void AvahiDaemon::stop() {
    end(daemon_);
    end(bus_);
}

}  // namespace torvalen::test
