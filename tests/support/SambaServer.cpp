/*
 * Runs real Samba daemons for tests from a temporary folder and builds isolated networks for them.
 * writeConfig() generates smb.conf and, through writeNameFiles(), a private hosts and
 * nsswitch.conf. start() then launches smbd (and nmbd for a browse master) through startDaemon(),
 * which gives each daemon a session of its own, an optional network namespace and a mount
 * namespace where those files replace the machine's. stop() kills both process groups and then the
 * helpers found by their command line. TestNetwork builds two network namespaces joined by a veth
 * pair with the ip tool, and clientWrapper() writes a shell script that runs a client program
 * inside the client namespace.
 */
#include "support/SambaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <thread>

namespace torvalen::test {

namespace {

// The sbin folders come first, then PATH; the result is "" when neither has the program.
QString findProgram(const QString& name) {
    const QString inSbin = QStandardPaths::findExecutable(
        name,
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    return inSbin.isEmpty() ? QStandardPaths::findExecutable(name) : inSbin;
}

bool acceptsConnections(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding port 0 lets the kernel choose a free port, which getsockname reads back. Closing the
// socket frees the port again without reserving it, hence the retries in start(). Returns 0 when
// any step fails.
quint16 unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

SambaServer::SambaServer() {
    // The account of the effective user; user_ stays empty if the lookup fails.
    if (const passwd* pw = ::getpwuid(::geteuid())) user_ = QString::fromLocal8Bit(pw->pw_name);
}

SambaServer::~SambaServer() {
    stop();
}

QString SambaServer::unavailable() {
    if (::geteuid() != 0) return QStringLiteral("needs root to run a Samba server");
    if (findProgram(QStringLiteral("smbd")).isEmpty() ||
        findProgram(QStringLiteral("smbpasswd")).isEmpty())
        return QStringLiteral("Samba (smbd, smbpasswd) is not installed");
    return QString();
}

void SambaServer::setBrowseMaster(const BrowseMaster& master) {
    browse_ = master;
    smb2Only_ = false;
}

void SambaServer::setSmb2Only(const Smb2Only& server) {
    // Reuses the browse-master fields with the workgroup fixed to "WORKGROUP"; smb2Only_ tells the
    // modes apart, and whichever setter ran last wins.
    browse_ = {server.netns, server.address, QStringLiteral("WORKGROUP"), server.netbiosName};
    smb2Only_ = true;
}

void SambaServer::addShare(const QString& name, const QString& path, bool guestOk) {
    shares_.append({name, path, guestOk});
}

QString SambaServer::userName() const {
    return user_;
}

QString SambaServer::unc(const QString& share, const QString& rest) const {
    QString u = QStringLiteral("\\\\127.0.0.1\\") + share;
    if (!rest.isEmpty()) u += QLatin1Char('\\') + rest;
    return u;
}

// The port is chosen only on the first call and kept afterwards, so addUser() and a later start()
// see the same configuration; the whole file is rewritten each time.
bool SambaServer::writeConfig() {
    if (port_ == 0) port_ = unusedLoopbackPort();
    const QString d = dir_.path();
    // smbd looks at its lock files while it acts as the connected user (the guest account):
    // a folder only root may enter makes live processes look dead to it, and it then breaks
    // their locks (and panics).
    ::chmod(QFile::encodeName(d).constData(), 0755);
    // These are the folders the directory lines below point to.
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "binddns"})
        QDir(d).mkpath(QString::fromLatin1(sub));
    QByteArray conf;
    auto line = [&](const QString& text) { conf += text.toUtf8() + '\n'; };
    line(QStringLiteral("[global]"));
    line(QStringLiteral("server role = standalone server"));
    if (browse_.netns.isEmpty()) {
        line(QStringLiteral("workgroup = TORVALENTEST"));
        line(QStringLiteral("netbios name = TORVALENTEST"));
    }
    if (browse_.netns.isEmpty()) {
        line(QStringLiteral("smb ports = %1").arg(port_));
        line(QStringLiteral("interfaces = 127.0.0.1"));
        line(QStringLiteral("bind interfaces only = yes"));
        line(QStringLiteral("disable netbios = yes"));
    } else {
        line(QStringLiteral("workgroup = %1").arg(browse_.workgroup));
        line(QStringLiteral("netbios name = %1").arg(browse_.netbiosName));
        line(QStringLiteral("interfaces = %1/24").arg(browse_.address));
        line(QStringLiteral("bind interfaces only = yes"));
        if (smb2Only_) {
            line(QStringLiteral("server min protocol = SMB2"));
            line(QStringLiteral("disable netbios = yes"));
            // acceptsConnections() probes port 445 in either namespace mode.
            line(QStringLiteral("smb ports = 445"));
        } else {
            // The browse lists are served over SMB1 only; the election is won at once.
            line(QStringLiteral("server min protocol = NT1"));
            line(QStringLiteral("local master = yes"));
            line(QStringLiteral("preferred master = yes"));
            line(QStringLiteral("domain master = yes"));
            line(QStringLiteral("os level = 65"));
        }
        // In namespace mode logTail() reads log.nmbd from this folder.
        line(QStringLiteral("log file = %1/log.%m").arg(d));
    }
    line(QStringLiteral("private dir = %1/private").arg(d));
    line(QStringLiteral("lock directory = %1/lock").arg(d));
    line(QStringLiteral("state directory = %1/state").arg(d));
    line(QStringLiteral("cache directory = %1/cache").arg(d));
    line(QStringLiteral("pid directory = %1/pid").arg(d));
    line(QStringLiteral("ncalrpc dir = %1/ncalrpc").arg(d));
    line(QStringLiteral("binddns dir = %1/binddns").arg(d));
    // Loopback mode logs to log.smbd, which logTail() reads.
    if (browse_.netns.isEmpty()) line(QStringLiteral("log file = %1/log.smbd").arg(d));
    line(QStringLiteral("log level = 1"));
    line(QStringLiteral("passdb backend = tdbsam:%1/private/passdb.tdb").arg(d));
    line(QStringLiteral("guest account = nobody"));
    line(QStringLiteral("load printers = no"));
    line(QStringLiteral("printing = bsd"));
    line(QStringLiteral("printcap name = /dev/null"));
    line(QStringLiteral("disable spoolss = yes"));
    line(QStringLiteral("usershare path ="));
    line(mdnsBus_.isEmpty() ? QStringLiteral("multicast dns register = no")
                            : QStringLiteral("multicast dns register = yes"));
    // Every share is read-only; a non-guest share admits only user_, the account addUser()
    // registers.
    for (const Share& s : shares_) {
        line(QStringLiteral("[%1]").arg(s.name));
        line(QStringLiteral("path = %1").arg(s.path));
        line(QStringLiteral("read only = yes"));
        if (s.guestOk)
            line(QStringLiteral("guest ok = yes"));
        else
            line(QStringLiteral("valid users = %1").arg(user_));
    }
    QFile f(dir_.path() + QStringLiteral("/smb.conf"));
    // The configuration must be written in full before the name files are written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(conf) == conf.size() &&
           writeNameFiles();
}

bool SambaServer::writeNameFiles() {
    // The server's processes look up their own host name (and the server's NetBIOS name) for
    // every session: a hosts file of its own answers at once, whatever the machine's resolver.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const QByteArray name(host);
    QByteArray hosts = "127.0.0.1 localhost";
    if (!name.isEmpty()) hosts += ' ' + name;
    if (name.contains('.')) hosts += ' ' + name.left(name.indexOf('.'));
    hosts += "\n::1 localhost\n";
    if (!browse_.address.isEmpty())
        hosts += browse_.address.toUtf8() + ' ' + browse_.netbiosName.toUtf8() + '\n';
    // The machine's name service for everything but host names, which come from the file.
    QByteArray nss;
    QFile system(QStringLiteral("/etc/nsswitch.conf"));
    if (system.open(QIODevice::ReadOnly)) {
        // Copies every line except hosts entries, then appends "hosts: files" so host names come
        // only from the private file. If the machine's file cannot be read, that line is the whole
        // file.
        for (const QByteArray& line : system.readAll().split('\n')) {
            if (!line.trimmed().startsWith("hosts:")) nss += line + '\n';
        }
    }
    nss += "hosts: files\n";
    QFile h(dir_.path() + QStringLiteral("/hosts"));
    QFile n(dir_.path() + QStringLiteral("/nsswitch.conf"));
    return h.open(QIODevice::WriteOnly | QIODevice::Truncate) && h.write(hosts) == hosts.size() &&
           n.open(QIODevice::WriteOnly | QIODevice::Truncate) && n.write(nss) == nss.size();
}

bool SambaServer::addUser(const QString& password) {
    // The configuration is written first so smbpasswd uses this server's tdbsam database in its
    // private folder.
    if (!unavailable().isEmpty() || !writeConfig()) return false;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(findProgram(QStringLiteral("smbpasswd")),
            {QStringLiteral("-c"), dir_.path() + QStringLiteral("/smb.conf"), QStringLiteral("-a"),
             QStringLiteral("-s"), user_});
    if (!p.waitForStarted(10000)) return false;
    // With -s the password is read from standard input, once and then once more as the
    // confirmation.
    p.write((password + QLatin1Char('\n') + password + QLatin1Char('\n')).toUtf8());
    p.closeWriteChannel();
    // On a timeout the process is killed and false returned; error_ is left as it was.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("smbpasswd failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

// error_ is reset by unavailable(). Attempt 0 keeps a port that addUser() may already have chosen;
// later attempts take a fresh one. In namespace mode smbd listens on 445, but port_ still has to
// be nonzero.
bool SambaServer::start() {
    error_ = unavailable();
    if (!error_.isEmpty()) return false;
    // The port is free when chosen but may be taken before smbd binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) port_ = unusedLoopbackPort();
        if (!writeConfig() || port_ == 0) {
            error_ = QStringLiteral("cannot prepare the server folder");
            return false;
        }
        process_ = startDaemon(QStringLiteral("smbd"));
        if (!process_) return false;
        // nmbd runs only for a browse master; a failure to start it stops smbd too.
        if (!browse_.netns.isEmpty() && !smb2Only_) {
            nmbd_ = startDaemon(QStringLiteral("nmbd"));
            if (!nmbd_) {
                stop();
                return false;
            }
            nmbdPid_ = nmbd_->processId();
        }
        // The pids are kept so stop(), pause() and resume() can signal the groups after the
        // QProcess objects are gone.
        pid_ = process_->processId();
        if (waitUntilListening(15000)) return true;
        error_ = QStringLiteral("smbd is not listening on port %1; its log:\n%2")
                     .arg(port_)
                     .arg(logTail());
        // stop() also kills the helpers, so the next attempt starts from nothing.
        stop();
    }
    return false;
}

std::unique_ptr<QProcess> SambaServer::startDaemon(const QString& program) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Each daemon's console output goes to <program>.out; logTail() reads smbd.out.
    process->setStandardOutputFile(dir_.path() + QLatin1Char('/') + program +
                                   QStringLiteral(".out"));
    if (!mdnsBus_.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), mdnsBus_);
        process->setProcessEnvironment(env);
    }
    // Named namespaces made by "ip netns add" live under /run/netns.
    const QByteArray netns = browse_.netns.isEmpty()
                                 ? QByteArray()
                                 : QFile::encodeName(QStringLiteral("/run/netns/") + browse_.netns);
    const QByteArray hosts = QFile::encodeName(dir_.path() + QStringLiteral("/hosts"));
    const QByteArray nss = QFile::encodeName(dir_.path() + QStringLiteral("/nsswitch.conf"));
    process->setChildProcessModifier([netns, hosts, nss] {
        // A group of its own, so that every process of the server can be stopped and frozen at
        // once; and no server outlives a test process that dies.
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!netns.isEmpty()) {
            const int fd = ::open(netns.constData(), O_RDONLY | O_CLOEXEC);
            // Exit code 127 marks a failure to enter the network namespace, 126 a failure to set
            // up the mount namespace.
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(127);
        }
        // Host names from the server's own files, in a mount namespace of its own (see
        // writeNameFiles); nothing of the machine's changes.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hosts.constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
        ::mount(nss.constData(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr);
    });
    // --foreground keeps the daemon as the process QProcess watches, and --no-process-group keeps
    // it in the group setsid created, which stop() signals.
    process->start(findProgram(program),
                   {QStringLiteral("--foreground"), QStringLiteral("--no-process-group"),
                    QStringLiteral("--configfile=") + dir_.path() + QStringLiteral("/smb.conf")});
    if (!process->waitForStarted(10000)) {
        error_ = program + QStringLiteral(" did not start: ") + process->errorString();
        return nullptr;
    }
    return process;
}

// setns changes only the calling thread, so a separate thread enters the namespace and the
// caller's thread stays where it was. join() returns before the captured references go out of
// scope.
bool SambaServer::acceptsConnections() const {
    if (browse_.netns.isEmpty()) return ::torvalen::test::acceptsConnections(port_);
    // Connects from a thread that has entered the server's namespace.
    bool ok = false;
    const QByteArray netns = QFile::encodeName(QStringLiteral("/run/netns/") + browse_.netns);
    const QByteArray address = browse_.address.toLatin1();
    std::thread([&] {
        const int nsfd = ::open(netns.constData(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
        ::close(nsfd);
        if (!entered) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(445);
        ::inet_pton(AF_INET, address.constData(), &addr.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
    }).join();
    return ok;
}

// Time is counted in 50 ms steps, so 15000 allows 300 probes, plus however long the connects
// themselves take. It returns false at once if smbd has exited.
bool SambaServer::waitUntilListening(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (process_->state() != QProcess::Running) return false;
        if (acceptsConnections()) return true;
        QThread::msleep(50);
    }
    return false;
}

void SambaServer::stop() {
    // SIGCONT comes first so a group frozen by pause() can act on SIGTERM. Each group gets 5 s,
    // then SIGKILL and another 5 s.
    auto end = [](std::unique_ptr<QProcess>& process, qint64& pid) {
        if (!process) return;
        if (pid > 0) {
            ::kill(static_cast<pid_t>(-pid), SIGCONT);
            ::kill(static_cast<pid_t>(-pid), SIGTERM);
            if (!process->waitForFinished(5000)) {
                ::kill(static_cast<pid_t>(-pid), SIGKILL);
                process->waitForFinished(5000);
            }
            // Children that outlived their parent are still in the group.
            ::kill(static_cast<pid_t>(-pid), SIGKILL);
        }
        process.reset();
        pid = 0;
    };
    // nmbd goes first, then smbd, then the helpers outside both groups. A second call finds
    // nothing left to stop.
    end(nmbd_, nmbdPid_);
    end(process_, pid_);
    killStrays();
}

void SambaServer::killStrays() {
    // smbd starts its RPC helpers (samba-dcerpcd and its workers) as daemons of their own, out
    // of the group; they are found by the configuration file of this server, which no other
    // process names.
    const QByteArray mark = "--configfile=" + QFile::encodeName(dir_.path()) + "/smb.conf";
    // Up to three passes over /proc. A pass that kills nothing ends the loop, and the 100 ms pause
    // lets helpers started during a pass show up in the next.
    for (int round = 0; round < 3; ++round) {
        int found = 0;
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : pids) {
            bool isPid = false;
            const int pid = entry.toInt(&isPid);
            if (!isPid || pid <= 1) continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!cmdline.open(QIODevice::ReadOnly)) continue;
            // /proc/<pid>/cmdline separates arguments with NUL bytes; the mark must equal one
            // whole argument. Entries that are not numbers, and pid 1, are skipped.
            const QList<QByteArray> args = cmdline.readAll().split('\0');
            if (!args.contains(mark)) continue;
            ::kill(pid, SIGKILL);
            ++found;
        }
        if (found == 0) return;
        QThread::msleep(100);
    }
}

bool SambaServer::pause() {
    if (nmbdPid_ > 0) ::kill(static_cast<pid_t>(-nmbdPid_), SIGSTOP);
    // nmbd is frozen when present, but the result reflects only smbd's group; it is false when
    // smbd never started.
    return pid_ > 0 && ::kill(static_cast<pid_t>(-pid_), SIGSTOP) == 0;
}

bool SambaServer::resume() {
    if (nmbdPid_ > 0) ::kill(static_cast<pid_t>(-nmbdPid_), SIGCONT);
    return pid_ > 0 && ::kill(static_cast<pid_t>(-pid_), SIGCONT) == 0;
}

// The end of the daemon log followed by smbd's console output, cut to the last 3000 bytes.
QString SambaServer::logTail() const {
    QFile f(dir_.path() +
            (browse_.netns.isEmpty() ? QStringLiteral("/log.smbd") : QStringLiteral("/log.nmbd")));
    QByteArray text;
    if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    QFile out(dir_.path() + QStringLiteral("/smbd.out"));
    if (out.open(QIODevice::ReadOnly)) text += out.readAll();
    return QString::fromLocal8Bit(text.right(3000));
}

TestNetwork::TestNetwork() {
    if (::geteuid() != 0 || findProgram(QStringLiteral("ip")).isEmpty()) {
        error_ = QStringLiteral("needs root and iproute2 (ip) for network namespaces");
        return;
    }
    const int id = static_cast<int>(::getpid());
    serverNs_ = QStringLiteral("tvl-%1-s").arg(id);
    clientNs_ = QStringLiteral("tvl-%1-c").arg(id);
    prefix_ = QStringLiteral("10.%1.%2").arg(200 + (id >> 8) % 50).arg(id & 0xff);
    const QString a = serverLink_ = QStringLiteral("tvl%1s").arg(id);
    const QString b = clientLink_ = QStringLiteral("tvl%1c").arg(id);
    // The chain stops at the first failing step, and error_ keeps that step's message. The veth
    // pair is made in the current namespace, then each end is moved into its namespace, given its
    // /24 address with the broadcast address derived from it ("brd +"), and brought up.
    ok_ = ip({"netns", "add", serverNs_}) && ip({"netns", "add", clientNs_}) &&
          ip({"link", "add", a, "type", "veth", "peer", "name", b}) &&
          ip({"link", "set", a, "netns", serverNs_}) &&
          ip({"link", "set", b, "netns", clientNs_}) &&
          ip({"-n", serverNs_, "addr", "add", serverAddress() + "/24", "brd", "+", "dev", a}) &&
          ip({"-n", clientNs_, "addr", "add", clientAddress() + "/24", "brd", "+", "dev", b}) &&
          ip({"-n", serverNs_, "link", "set", "lo", "up"}) &&
          ip({"-n", clientNs_, "link", "set", "lo", "up"}) &&
          ip({"-n", serverNs_, "link", "set", a, "up"}) &&
          ip({"-n", clientNs_, "link", "set", b, "up"});
}

TestNetwork::~TestNetwork() {
    // Deleting a namespace deletes its end of the veth pair, and with it the other end.
    if (!serverNs_.isEmpty()) ip({"netns", "delete", serverNs_});
    if (!clientNs_.isEmpty()) ip({"netns", "delete", clientNs_});
}

// Runs ip with a 10 s limit; a timeout or a non-zero exit puts the command and its output into
// error_.
bool TestNetwork::ip(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(findProgram(QStringLiteral("ip")), args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        error_ = QStringLiteral("ip %1: no answer").arg(args.join(' '));
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ =
            QStringLiteral("ip %1: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// Returns "" when any file cannot be written in full.
QString TestNetwork::clientWrapper(const QString& folder, const QString& program,
                                   const QString& workgroup,
                                   const QList<std::pair<QString, QString>>& hosts) const {
    QDir(folder).mkpath(QStringLiteral(".smb"));
    for (const char* sub : {"cache", "lock", "state", "private"})
        QDir(folder).mkpath(QString::fromLatin1(sub));
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    };
    if (!hosts.isEmpty()) {
        // Each (name, address) pair becomes an "address name" line after localhost; nsswitch.conf
        // is built as in writeNameFiles().
        QByteArray lines = "127.0.0.1 localhost\n";
        for (const auto& [name, address] : hosts)
            lines += address.toUtf8() + ' ' + name.toUtf8() + '\n';
        // The machine's name service for everything but host names, which come from the file.
        QByteArray nss;
        QFile system(QStringLiteral("/etc/nsswitch.conf"));
        if (system.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : system.readAll().split('\n')) {
                if (!line.trimmed().startsWith("hosts:")) nss += line + '\n';
            }
        }
        nss += "hosts: files\n";
        if (!write(folder + QStringLiteral("/hosts"), lines) ||
            !write(folder + QStringLiteral("/nsswitch.conf"), nss))
            return QString();
    }
    QByteArray conf = "[global]\n";
    conf += "workgroup = " + workgroup.toUtf8() + "\n";
    // Without hosts, names are resolved by broadcast on the client's /24; with them, through the
    // host lookup that now reads the private hosts file.
    conf += hosts.isEmpty() ? "name resolve order = bcast\n" : "name resolve order = host\n";
    conf += "interfaces = " + clientAddress().toUtf8() + "/24\n";
    // Gives lines such as "cache directory = <folder>/cache" and "private dir = <folder>/private".
    for (const char* sub : {"cache", "lock", "state", "private"})
        conf += QByteArray(sub) + (QByteArray(sub) == "private" ? " dir = " : " directory = ") +
                QFile::encodeName(folder) + '/' + sub + "\n";
    QFile c(folder + QStringLiteral("/.smb/smb.conf"));
    if (!c.open(QIODevice::WriteOnly | QIODevice::Truncate) || c.write(conf) != conf.size())
        return QString();
    c.close();
    const QString script = folder + QStringLiteral("/smb-helper-in-namespace");
    QFile f(script);
    const QByteArray f8 = QFile::encodeName(folder);
    // The script has the form HOME='<folder>' exec '<ip>' netns exec '<client ns>' '<program>'.
    // With hosts, unshare and a shell are inserted before the program, and the folder is appended:
    // the inner script sees the program as $0 and the folder as $1, binds the two files over /etc
    // and then execs the program.
    QByteArray text = "#!/bin/sh\nHOME='" + f8 + "' exec '" +
                      QFile::encodeName(findProgram(QStringLiteral("ip"))) + "' netns exec '" +
                      clientNs_.toUtf8() + "' ";
    if (!hosts.isEmpty()) {
        // Its own mount namespace, where the two files stand in for the machine's.
        text += "'" + QFile::encodeName(findProgram(QStringLiteral("unshare"))) +
                "' --mount --propagation private /bin/sh -c 'mount --bind \"$1/hosts\" /etc/hosts "
                "&& mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && exec \"$0\"' ";
    }
    text += "'" + QFile::encodeName(program) + "'";
    if (!hosts.isEmpty()) text += " '" + f8 + "'";
    text += "\n";
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return QString();
    f.close();
    ::chmod(QFile::encodeName(script).constData(), 0755);
    return script;
}

}  // namespace torvalen::test
