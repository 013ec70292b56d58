#include "platform/LinuxServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/Layout.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"

namespace torvalen::platform {

namespace {

using namespace syserr;

constexpr int kLockWaitMs = 10000;    // a holder keeps the lock for one change
constexpr int kExecWaitMs = 10000;    // a fork that has not executed by then is given up
constexpr int kStatusRetryMs = 20;    // a status report waiting for the lock tries again this often
constexpr int kStateRetryMs = 10000;  // a state that cannot be written is tried again this often

// Exclusive lock on "<state file>.lock" for one read-check-write of the state. Tries once,
// then every 10 ms until `waitMs` have passed.
class StateLock {
public:
    StateLock(const QString& stateFile, int waitMs) {
        const QByteArray path = QFile::encodeName(stateFile + QStringLiteral(".lock"));
        // Never through a link, and never blocking on what is under the name.
        const int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | flags, 0644);
        if (fd_ < 0) {
            openError_ = errno;  // why it cannot be made is the reason to report
            if (openError_ == ELOOP) return;
            // A folder that takes no new files still has the lock of earlier runs to read.
            fd_ = ::open(path.constData(), O_RDONLY | flags);
            if (fd_ < 0) return;
            openError_ = 0;
        }
        for (int i = 0; i <= waitMs / 10; ++i) {
            if (i > 0) QThread::msleep(10);
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
        }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    bool ok() const { return locked_; }
    // The errno of a lock file that cannot be opened at all (0 when it opened): the state
    // cannot be written either, and waiting for the lock is pointless.
    int openError() const { return openError_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    int openError_ = 0;
};

qint32 codeFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return kFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kAccessDenied;
        case ENOEXEC:
            return kBadExeFormat;
        default:
            return kServiceRequestTimeout;
    }
}

qint32 codeFromRegistry(long rc) {
    // Registry result codes are Windows system error codes already.
    return static_cast<qint32>(rc);
}

qint32 codeFromFileError(const PlatformError& err) {
    if (err.ok()) return 0;
    return err.code == 70 ? kAccessDenied : err.code == 61 ? kDiskFull : kWriteFault;
}

RegistryValue textValue(const QString& text) {
    return {kRegSz, text.toUtf8()};
}

RegistryValue dwordValue(quint32 n) {
    QByteArray bytes(4, '\0');
    for (int b = 0; b < 4; ++b)
        bytes[b] = static_cast<char>((n >> (8 * b)) & 0xff);
    return {kRegDword, bytes};
}

// Reads a file descriptor until `size` bytes or end of file; the count read.
qsizetype readFully(int fd, char* data, qsizetype size) {
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    return got;
}

}  // namespace

LinuxServiceManager::LinuxServiceManager(RegistryBackend& registry, FileStore& files,
                                         QString applicationFolder)
    : registry_(registry), files_(files), folder_(std::move(applicationFolder)) {
    selfPid_ = ::getpid();
}

LinuxServiceManager::~LinuxServiceManager() {
    if (instanceFd_ >= 0) ::close(instanceFd_);
}

bool LinuxServiceManager::validName(const QString& name) {
    if (name.isEmpty() || name.size() > 256 || name == QLatin1String(".") ||
        name == QLatin1String("..")) {
        return false;
    }
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20) return false;
    }
    return true;
}

QString LinuxServiceManager::serviceKey(const QString& name) {
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\") + name;
}

QString LinuxServiceManager::stateFile(const QString& name) const {
    return folder_ + QLatin1Char('/') + name + QStringLiteral(".state");
}

QString LinuxServiceManager::imagePathFor(const QString& imageFile) {
    QString program = imageFile;
    bool quote = program.isEmpty();
    for (QChar c : program) {
        if (c.isSpace() || c == QLatin1Char('"')) quote = true;
    }
    if (quote) {
        // QProcess::splitCommand reads a tripled quote inside quotes as one literal quote.
        program.replace(QLatin1String("\""), QLatin1String("\"\"\""));
        program = QLatin1Char('"') + program + QLatin1Char('"');
    }
    return program + QStringLiteral(" --service");
}

QByteArray LinuxServiceManager::formatRecord(const Record& r) {
    return QByteArray::number(r.pid) + ' ' + QByteArray::number(r.state) + ' ' +
           QByteArray::number(r.accepted) + ' ' + QByteArray::number(r.startTime) + '\n';
}

bool LinuxServiceManager::parseRecord(const QByteArray& text, Record* out) {
    const QList<QByteArray> parts = text.simplified().split(' ');
    if (parts.size() != 4) return false;
    bool ok[4];
    Record r;
    r.pid = parts[0].toLongLong(&ok[0]);
    r.state = parts[1].toInt(&ok[1]);
    r.accepted = parts[2].toUInt(&ok[2]);
    r.startTime = parts[3].toULongLong(&ok[3]);
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || r.pid < 0) return false;
    *out = r;
    return true;
}

quint64 LinuxServiceManager::processStartTime(qint64 pid) {
    if (pid <= 0) return 0;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.read(4096);
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // fields[0] is the state (field 3 of the file), the start time is field 22.
    if (fields.size() < 20 || fields[0].isEmpty()) return 0;
    const char state = fields[0].at(0);
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    return fields[19].toULongLong();
}

bool LinuxServiceManager::isAlive(const Record& r) {
    if (r.pid <= 0 || r.startTime == 0) return false;
    return processStartTime(r.pid) == r.startTime;
}

bool LinuxServiceManager::readRecord(const QString& name, Record* out) {
    QByteArray text;
    constexpr qint64 kMaxFileSize = 64 * 1024;  // a record is a line; more is refused unread
    if (!files_.readAll(stateFile(name), &text, kMaxFileSize).ok()) return false;
    return parseRecord(text, out);
}

qint32 LinuxServiceManager::writeRecord(const QString& name, const Record& r) {
    return codeFromFileError(files_.writeAtomically(stateFile(name), formatRecord(r), 0644));
}

bool LinuxServiceManager::installed(const QString& name) {
    RegistryValue v;
    if (registry_.queryValue(kHkeyLocalMachine, serviceKey(name), QStringLiteral("ImagePath"),
                             &v) != kRegOk) {
        return false;
    }
    return !v.data.isEmpty() && v.data != QByteArray(1, '\0');
}

qint32 LinuxServiceManager::openManager() {
    const QByteArray folder = QFile::encodeName(folder_);
    return ::access(folder.constData(), R_OK | X_OK) == 0 ? 0 : kAccessDenied;
}

qint32 LinuxServiceManager::install(const QString& name, const QString& displayName,
                                    const QString& imageFile, quint32 startType) {
    if (!validName(name)) return kInvalidName;
    if (installed(name)) return kServiceExists;
    const QString key = serviceKey(name);
    if (const long rc = registry_.createKey(kHkeyLocalMachine, key); rc != kRegOk)
        return codeFromRegistry(rc);
    // "ImagePath" last: the service counts as installed only once it is complete.
    long rc = registry_.setValue(kHkeyLocalMachine, key, QStringLiteral("DisplayName"),
                                 textValue(displayName));
    if (rc == kRegOk) {
        rc = registry_.setValue(kHkeyLocalMachine, key, QStringLiteral("Start"),
                                dwordValue(startType));
    }
    if (rc == kRegOk) {
        rc = registry_.setValue(kHkeyLocalMachine, key, QStringLiteral("ImagePath"),
                                textValue(imagePathFor(imageFile)));
    }
    return codeFromRegistry(rc);
}

qint32 LinuxServiceManager::remove(const QString& name) {
    if (!validName(name)) return kInvalidName;
    const QString key = serviceKey(name);
    if (registry_.openKey(kHkeyLocalMachine, key) != kRegOk) return kServiceDoesNotExist;
    return codeFromRegistry(registry_.deleteKey(kHkeyLocalMachine, key));
}

qint32 LinuxServiceManager::start(const QString& name) {
    if (!validName(name)) return kInvalidName;
    StateLock lock(stateFile(name), kLockWaitMs);
    if (!lock.ok()) return kAccessDenied;
    RegistryValue image;
    const QString key = serviceKey(name);
    if (registry_.queryValue(kHkeyLocalMachine, key, QStringLiteral("ImagePath"), &image) !=
            kRegOk ||
        image.data.isEmpty()) {
        return kServiceDoesNotExist;
    }
    Record r;
    if (readRecord(name, &r) && r.state != kServiceStopped && isAlive(r))
        return kServiceAlreadyRunning;
    RegistryValue startType;
    if (registry_.queryValue(kHkeyLocalMachine, key, QStringLiteral("Start"), &startType) ==
            kRegOk &&
        startType.type == kRegDword && startType.data == dwordValue(4).data) {
        return kServiceDisabled;
    }
    QString text = QString::fromUtf8(image.data);
    if (text.endsWith(QChar(0))) text.chop(1);
    const QStringList command = QProcess::splitCommand(text);
    if (command.isEmpty() || !QFileInfo(command.first()).isAbsolute()) return kFileNotFound;
    return spawn(name, command);
}

qint32 LinuxServiceManager::spawn(const QString& name, const QStringList& command) {
    // Everything the children need is prepared before fork: after it, only async-signal-safe
    // calls are made until exec.
    std::vector<QByteArray> args;
    for (const QString& a : command)
        args.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pidPipe[2], goPipe[2], errPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) return codeFromErrno(errno);
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return codeFromErrno(errno);
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        for (int fd : {pidPipe[0], pidPipe[1], goPipe[0], goPipe[1]})
            ::close(fd);
        return codeFromErrno(errno);
    }

    const pid_t middle = ::fork();
    if (middle == 0) {
        // First child: a new session, then the service process as its child, so that the
        // service is not a child of the caller and has no controlling terminal.
        ::close(pidPipe[0]);
        ::close(goPipe[1]);
        ::close(errPipe[0]);
        ::setsid();
        const pid_t service = ::fork();
        if (service == 0) {
            ::close(pidPipe[1]);
            // Wait until the caller has recorded this process as start-pending.
            char go = 0;
            ssize_t n;
            do {
                n = ::read(goPipe[0], &go, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1 || go != 'g') ::_exit(0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s = 1; s < NSIG; ++s) {
                struct sigaction sa {};
                sa.sa_handler = SIG_DFL;
                ::sigaction(s, &sa, nullptr);
            }
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
                if (devnull > 2) ::close(devnull);
            }
            [[maybe_unused]] const int cd = ::chdir("/");
            // Descriptors of the caller do not reach the service (the error pipe closes on
            // exec by itself).
            if (errPipe[1] > 3) ::close_range(3, static_cast<unsigned>(errPipe[1]) - 1, 0);
            ::close_range(static_cast<unsigned>(errPipe[1]) + 1, ~0U, 0);
            ::execv(argv[0], argv.data());
            const int err = errno;
            [[maybe_unused]] const ssize_t w = ::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        const pid_t sent = service;
        [[maybe_unused]] const ssize_t w = ::write(pidPipe[1], &sent, sizeof sent);
        ::_exit(service < 0 ? 1 : 0);
    }
    ::close(pidPipe[1]);
    ::close(goPipe[0]);
    ::close(errPipe[1]);
    if (middle < 0) {
        const int err = errno;
        for (int fd : {pidPipe[0], goPipe[1], errPipe[0]})
            ::close(fd);
        return codeFromErrno(err);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t service = -1;
    const bool gotPid = readFully(pidPipe[0], reinterpret_cast<char*>(&service), sizeof service) ==
                        static_cast<qsizetype>(sizeof service);
    ::close(pidPipe[0]);
    if (!gotPid || service <= 0) {
        ::close(goPipe[1]);
        ::close(errPipe[0]);
        return kServiceRequestTimeout;
    }

    Record r;
    r.pid = service;
    r.state = kServiceStartPending;
    r.startTime = processStartTime(service);
    const qint32 written = r.startTime != 0 ? writeRecord(name, r) : kServiceRequestTimeout;
    if (written != 0) {
        ::close(goPipe[1]);  // the waiting child ends without running the service
        ::close(errPipe[0]);
        return written;
    }
    [[maybe_unused]] const ssize_t w = ::write(goPipe[1], "g", 1);
    ::close(goPipe[1]);

    // The error pipe closes without data when exec succeeds.
    int execErr = 0;
    pollfd p{errPipe[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, kExecWaitMs);
    } while (ready < 0 && errno == EINTR);
    qint32 result = 0;
    if (ready <= 0) {
        ::kill(service, SIGKILL);
        result = kServiceRequestTimeout;
    } else if (readFully(errPipe[0], reinterpret_cast<char*>(&execErr), sizeof execErr) ==
               static_cast<qsizetype>(sizeof execErr)) {
        result = codeFromErrno(execErr);
    }
    ::close(errPipe[0]);
    if (result != 0) {
        Record stopped;
        writeRecord(name, stopped);
    }
    return result;
}

qint32 LinuxServiceManager::control(const QString& name, quint32 code) {
    if (!validName(name)) return kInvalidName;
    Record r;
    if (!readRecord(name, &r) || r.state == kServiceStopped || !isAlive(r))
        return installed(name) ? kServiceNotActive : kServiceDoesNotExist;
    if (code == kControlInterrogate) return 0;
    if (r.state == kServiceStartPending || r.state == kServiceStopPending)
        return kServiceCannotAcceptCtrl;
    int rc;
    const pid_t pid = static_cast<pid_t>(r.pid);
    if (code == kControlStop) {
        if (!(r.accepted & kAcceptStop)) return kInvalidServiceControl;
        rc = ::kill(pid, SIGTERM);
    } else if (code == kControlPause || code == kControlContinue) {
        if (!(r.accepted & kAcceptPauseContinue)) return kInvalidServiceControl;
        rc = ::kill(pid, code == kControlPause ? SIGUSR1 : SIGUSR2);
    } else if (code >= kControlUserFirst && code <= kControlUserLast) {
        union sigval value {};
        value.sival_int = static_cast<int>(code);
        rc = ::sigqueue(pid, SIGRTMIN, value);
    } else {
        return code > kControlUserLast ? kInvalidParameter : kInvalidServiceControl;
    }
    if (rc != 0) return errno == ESRCH ? kServiceNotActive : kAccessDenied;
    return 0;
}

qint32 LinuxServiceManager::queryState(const QString& name, int* state) {
    *state = 0;
    if (!validName(name)) return kInvalidName;
    Record r;
    if (readRecord(name, &r) && isAlive(r)) {
        *state = r.state >= kServiceStopped && r.state <= kServicePaused ? r.state : 0;
        return 0;
    }
    if (!installed(name)) return kServiceDoesNotExist;
    *state = kServiceStopped;
    return 0;
}

bool LinuxServiceManager::holdInstance(bool alone) {
    if (instanceFd_ < 0) {
        // The state folder may be writable for the whole group: the file is never followed
        // as a link, and only a regular file serves.
        const QByteArray path = QFile::encodeName(folder_ + QStringLiteral("/torvalen.instance"));
        const int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        int fd = ::open(path.constData(), O_RDWR | O_CREAT | flags,
                        static_cast<mode_t>(Layout::current().fileMode(0644)));
        if (fd < 0) fd = ::open(path.constData(), O_RDONLY | flags);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) return true;  // nothing to tell by: as before the first instance
        instanceFd_ = fd;
    }
    if (alone && ::flock(instanceFd_, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    // Another's exclusive hold is a check that lasts a moment: bounded, as everything here.
    for (int i = 0; i < 100 && ::flock(instanceFd_, LOCK_SH | LOCK_NB) != 0; ++i)
        QThread::msleep(10);
    return true;
}

bool LinuxServiceManager::anotherInstanceRunning() {
    return !holdInstance(true);
}

QList<int> LinuxServiceManager::endingSignals() {
    // Those whose default action ends the process, apart from the controls above, the faults of
    // the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT: a handler
    // cannot make those safe) and SIGKILL.
    QList<int> ending = {SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
    for (int signo = 32; signo <= SIGRTMAX; ++signo) {
        if (signo != SIGRTMIN) ending << signo;
    }
    return ending;
}

QString LinuxServiceManager::signalName(int signo) {
    static const QList<std::pair<int, const char*>> kNames = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
        {SIGTERM, "SIGTERM"},     {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
        {SIGPWR, "SIGPWR"},       {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
    };
    for (const auto& [n, name] : kNames) {
        if (n == signo) return QLatin1String(name);
    }
    if (signo == SIGRTMIN) return QStringLiteral("SIGRTMIN");
    if (signo > SIGRTMIN && signo <= SIGRTMAX)
        return QStringLiteral("SIGRTMIN+%1").arg(signo - SIGRTMIN);
    return QStringLiteral("signal %1").arg(signo);
}

void LinuxServiceManager::catchControls() {
    if (signals_) return;
    signals_ = std::make_unique<SignalPipe>();
    // Stop, pause, continue and reload are flags that no burst of signals can lose; the
    // service's own codes are queued with their values.
    for (int signo : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP})
        signals_->catchFlag(signo);
    signals_->catchSignal(SIGRTMIN);
    // Every other signal that would end the process silently is a stop that names it.
    for (int signo : endingSignals())
        signals_->catchFlag(signo);
    // A closed peer is a socket error, not the end of the service; nothing here sets alarms.
    signals_->ignoreSignal(SIGPIPE);
    signals_->ignoreSignal(SIGALRM);
    // A service does not stop for a terminal (its default for these three).
    for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU})
        signals_->ignoreSignal(signo);
}

qint32 LinuxServiceManager::connect(const QString& name, bool foreground) {
    if (!validName(name)) return kInvalidName;
    StateLock lock(stateFile(name), kLockWaitMs);
    if (!lock.ok() && lock.openError() == 0) return kAccessDenied;  // held elsewhere too long
    selfStartTime_ = processStartTime(selfPid_);
    Record r;
    const bool recorded = readRecord(name, &r);
    if (recorded && r.pid == selfPid_ && r.startTime == selfStartTime_ &&
        r.state == kServiceStartPending) {
        connectedName_ = name;
        holdInstance(false);
        return 0;
    }
    if (!foreground) return kFailedServiceControllerConnect;
    if (recorded && r.state != kServiceStopped && isAlive(r)) return kServiceAlreadyRunning;
    Record self;
    self.pid = selfPid_;
    self.state = kServiceStartPending;
    self.startTime = selfStartTime_;
    connectedName_ = name;
    foreground_ = true;
    // A state that cannot be recorded (a full disk, a read-only folder) does not keep the
    // service from running: it is reported, and written once it can be.
    const PlatformError written =
        lock.ok() ? files_.writeAtomically(stateFile(name), formatRecord(self), 0644)
                  : fileErrorFromErrno(lock.openError());
    stateWritten(written);
    if (!written.ok()) {
        pendingStatus_ = self;
        statusPending_ = true;
        retryLater(kStateRetryMs);
    }
    // In a terminal, a second Ctrl-C ends the process at once, whatever it is doing.
    if (signals_) signals_->endProcessOnRepeat(SIGINT);
    holdInstance(false);
    return 0;
}

void LinuxServiceManager::setStatus(int state, quint32 controlsAccepted) {
    if (connectedName_.isEmpty()) return;
    pendingStatus_.pid = selfPid_;
    pendingStatus_.state = state;
    pendingStatus_.accepted = controlsAccepted;
    pendingStatus_.startTime = selfStartTime_;
    statusPending_ = true;
    // The stopped report is the process's last: it may wait for the lock, as nothing else runs.
    writePendingStatus(state == kServiceStopped ? kLockWaitMs : 0);
}

void LinuxServiceManager::writePendingStatus(int lockWaitMs) {
    if (!statusPending_) return;
    StateLock lock(stateFile(connectedName_), lockWaitMs);
    if (!lock.ok()) {
        if (lock.openError() != 0) {
            // No lock file to be had: the state cannot be written now; tried again now and
            // then, so that it is right once the folder takes it.
            stateWritten(fileErrorFromErrno(lock.openError()));
            retryLater(kStateRetryMs);
            return;
        }
        // Another process holds the lock: try again from the event loop, never writing without
        // it and never waiting for it here.
        retryLater(kStatusRetryMs);
        return;
    }
    const PlatformError written =
        files_.writeAtomically(stateFile(connectedName_), formatRecord(pendingStatus_), 0644);
    stateWritten(written);
    if (!written.ok()) {
        retryLater(kStateRetryMs);
        return;
    }
    statusPending_ = false;
}

void LinuxServiceManager::retryLater(int ms) {
    if (!retry_) {
        retry_ = std::make_unique<QTimer>();
        retry_->setSingleShot(true);
        QObject::connect(retry_.get(), &QTimer::timeout, retry_.get(),
                         [this] { writePendingStatus(0); });
    }
    if (retry_->isActive() && retry_->remainingTime() <= ms) return;
    retry_->start(ms);
}

void LinuxServiceManager::stateWritten(const PlatformError& result) {
    const QString path = stateFile(connectedName_);
    if (result.ok()) {
        if (!stateFailure_.isEmpty())
            report(QStringLiteral("The service state is written again to %1").arg(path));
        stateFailure_.clear();
        return;
    }
    const QString why = QStringLiteral("ERROR save[%1] %2").arg(result.code).arg(result.message);
    if (why == stateFailure_) return;  // once for each reason
    stateFailure_ = why;
    report(why + QStringLiteral(": the service state cannot be written to %1. The service "
                                "runs all the same; until the state is written, the service "
                                "commands and the setup program do not see it as it is.")
                     .arg(path));
}

void LinuxServiceManager::listen(std::function<void(quint32 code)> onControl) {
    catchControls();
    signals_->deliverBatches(
        [this, onControl = std::move(onControl)](const std::vector<SignalPipe::Caught>& batch) {
            // One drain gives at most one change of state: a stop, else the later of pause and
            // continue. The service's own codes follow one by one, in arrival order.
            bool stop = false;
            bool reload = false;
            quint32 pauseOrContinue = 0;
            for (const SignalPipe::Caught& c : batch) {
                if (c.signo == SIGTERM || c.signo == SIGINT || c.signo == SIGQUIT) {
                    stop = true;
                } else if (c.signo != SIGRTMIN && endingSignals().contains(c.signo)) {
                    if (!stop)
                        report(QStringLiteral("WARNING Signal %1 stops the service")
                                   .arg(signalName(c.signo)));
                    stop = true;
                } else if (c.signo == SIGUSR1)
                    pauseOrContinue = kControlPause;
                else if (c.signo == SIGUSR2)
                    pauseOrContinue = kControlContinue;
                else if (c.signo == SIGHUP)
                    reload = true;
                else if (c.signo == SIGRTMIN)
                    onControl(static_cast<quint32>(c.value));
            }
            if (reload) onControl(kControlParamChange);
            if (stop)
                onControl(kControlStop);
            else if (pauseOrContinue != 0)
                onControl(pauseOrContinue);
        });
}

}  // namespace torvalen::platform
