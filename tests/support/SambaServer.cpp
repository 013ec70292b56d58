#include "support/SambaServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

namespace torvalen::test {

namespace {

QString findProgram(const QString& name) {
    const QString inSbin = QStandardPaths::findExecutable(
        name,
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    return inSbin.isEmpty() ? QStandardPaths::findExecutable(name) : inSbin;
}

bool acceptsConnections(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

quint16 unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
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
    if (const passwd* pw = ::getpwuid(::geteuid()))
        user_ = QString::fromLocal8Bit(pw->pw_name);
}

SambaServer::~SambaServer() {
    stop();
}

QString SambaServer::unavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("needs root to run a Samba server");
    if (findProgram(QStringLiteral("smbd")).isEmpty() ||
        findProgram(QStringLiteral("smbpasswd")).isEmpty())
        return QStringLiteral("Samba (smbd, smbpasswd) is not installed");
    return QString();
}

void SambaServer::addShare(const QString& name, const QString& path, bool guestOk) {
    shares_.append({name, path, guestOk});
}

QString SambaServer::userName() const {
    return user_;
}

QString SambaServer::unc(const QString& share, const QString& rest) const {
    QString u = QStringLiteral("\\\\127.0.0.1\\") + share;
    if (!rest.isEmpty())
        u += QLatin1Char('\\') + rest;
    return u;
}

bool SambaServer::writeConfig() {
    if (port_ == 0)
        port_ = unusedLoopbackPort();
    const QString d = dir_.path();
    // smbd looks at its lock files while it acts as the connected user (the guest account):
    // a folder only root may enter makes live processes look dead to it, and it then breaks
    // their locks (and panics).
    ::chmod(QFile::encodeName(d).constData(), 0755);
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "binddns"})
        QDir(d).mkpath(QString::fromLatin1(sub));
    QByteArray conf;
    auto line = [&](const QString& text) { conf += text.toUtf8() + '\n'; };
    line(QStringLiteral("[global]"));
    line(QStringLiteral("server role = standalone server"));
    line(QStringLiteral("workgroup = TORVALENTEST"));
    line(QStringLiteral("netbios name = TORVALENTEST"));
    line(QStringLiteral("smb ports = %1").arg(port_));
    line(QStringLiteral("interfaces = 127.0.0.1"));
    line(QStringLiteral("bind interfaces only = yes"));
    line(QStringLiteral("disable netbios = yes"));
    line(QStringLiteral("private dir = %1/private").arg(d));
    line(QStringLiteral("lock directory = %1/lock").arg(d));
    line(QStringLiteral("state directory = %1/state").arg(d));
    line(QStringLiteral("cache directory = %1/cache").arg(d));
    line(QStringLiteral("pid directory = %1/pid").arg(d));
    line(QStringLiteral("ncalrpc dir = %1/ncalrpc").arg(d));
    line(QStringLiteral("binddns dir = %1/binddns").arg(d));
    line(QStringLiteral("log file = %1/log.smbd").arg(d));
    line(QStringLiteral("log level = 1"));
    line(QStringLiteral("passdb backend = tdbsam:%1/private/passdb.tdb").arg(d));
    line(QStringLiteral("guest account = nobody"));
    line(QStringLiteral("load printers = no"));
    line(QStringLiteral("printing = bsd"));
    line(QStringLiteral("printcap name = /dev/null"));
    line(QStringLiteral("disable spoolss = yes"));
    line(QStringLiteral("usershare path ="));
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
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(conf) == conf.size();
}

bool SambaServer::addUser(const QString& password) {
    if (!unavailable().isEmpty() || !writeConfig())
        return false;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(findProgram(QStringLiteral("smbpasswd")),
            {QStringLiteral("-c"), dir_.path() + QStringLiteral("/smb.conf"), QStringLiteral("-a"),
             QStringLiteral("-s"), user_});
    if (!p.waitForStarted(10000))
        return false;
    p.write((password + QLatin1Char('\n') + password + QLatin1Char('\n')).toUtf8());
    p.closeWriteChannel();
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

bool SambaServer::start() {
    error_ = unavailable();
    if (!error_.isEmpty())
        return false;
    // The port is free when chosen but may be taken before smbd binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            port_ = unusedLoopbackPort();
        if (!writeConfig() || port_ == 0) {
            error_ = QStringLiteral("cannot prepare the server folder");
            return false;
        }
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::MergedChannels);
        process_->setStandardOutputFile(dir_.path() + QStringLiteral("/smbd.out"));
        process_->setChildProcessModifier([] {
            // A group of its own, so that every smbd process can be stopped and frozen at once;
            // and no smbd outlives a test process that dies.
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        process_->start(
            findProgram(QStringLiteral("smbd")),
            {QStringLiteral("--foreground"), QStringLiteral("--no-process-group"),
             QStringLiteral("--configfile=") + dir_.path() + QStringLiteral("/smb.conf")});
        if (!process_->waitForStarted(10000)) {
            error_ = QStringLiteral("smbd did not start: ") + process_->errorString();
            process_.reset();
            return false;
        }
        pid_ = process_->processId();
        if (waitUntilListening(15000))
            return true;
        error_ = QStringLiteral("smbd is not listening on port %1; its log:\n%2")
                     .arg(port_)
                     .arg(logTail());
        stop();
    }
    return false;
}

bool SambaServer::waitUntilListening(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (process_->state() != QProcess::Running)
            return false;
        if (acceptsConnections(port_))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void SambaServer::stop() {
    if (!process_)
        return;
    if (pid_ <= 0) {
        process_.reset();
        return;
    }
    ::kill(static_cast<pid_t>(-pid_), SIGCONT);
    ::kill(static_cast<pid_t>(-pid_), SIGTERM);
    if (!process_->waitForFinished(5000)) {
        ::kill(static_cast<pid_t>(-pid_), SIGKILL);
        process_->waitForFinished(5000);
    }
    // Children that outlived their parent are still in the group.
    ::kill(static_cast<pid_t>(-pid_), SIGKILL);
    process_.reset();
    pid_ = 0;
}

bool SambaServer::pause() {
    return pid_ > 0 && ::kill(static_cast<pid_t>(-pid_), SIGSTOP) == 0;
}

bool SambaServer::resume() {
    return pid_ > 0 && ::kill(static_cast<pid_t>(-pid_), SIGCONT) == 0;
}

QString SambaServer::logTail() const {
    QFile f(dir_.path() + QStringLiteral("/log.smbd"));
    QByteArray text;
    if (f.open(QIODevice::ReadOnly))
        text = f.readAll();
    QFile out(dir_.path() + QStringLiteral("/smbd.out"));
    if (out.open(QIODevice::ReadOnly))
        text += out.readAll();
    return QString::fromLocal8Bit(text.right(3000));
}

}  // namespace torvalen::test
