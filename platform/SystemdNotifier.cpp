/*
 * Sends systemd notification datagrams over a Unix datagram socket that is opened on the first
 * successful notify and closed by the destructor. The settings are handed in, usually from
 * takeFromEnvironment, which removes them from the environment. The notifier is enabled only when
 * a socket name was given. The watchdog QTimer fires in the owning thread's event loop, and each
 * ping that is sent counts in pings_.
 */
#include "platform/SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtGlobal>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace torvalen::platform {

SystemdNotifier::Settings SystemdNotifier::takeFromEnvironment() {
    Settings s{qgetenv("NOTIFY_SOCKET"), qgetenv("WATCHDOG_USEC"), qgetenv("WATCHDOG_PID")};
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
    return s;
}

SystemdNotifier::SystemdNotifier(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
    watchdog_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&watchdog_, &QTimer::timeout, this, [this] {
        if (notify("WATCHDOG=1")) ++pings_;
    });
}

SystemdNotifier::~SystemdNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool SystemdNotifier::notify(const QByteArray& state) {
    if (!enabled()) return false;
    const QByteArray& name = settings_.notifySocket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // enabled() guarantees a nonempty name, so name[0] exists. A name that fills sun_path
    // completely is refused, which leaves room for a path's terminating NUL; only a path or an
    // abstract name is accepted.
    if (name.size() >= static_cast<qsizetype>(sizeof(addr.sun_path)) ||
        (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    socklen_t length = sizeof(addr);
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';  // an abstract name: its length is exactly the name's
        // Trailing zero bytes would become part of an abstract name, so the length ends at the
        // name: for "@x" it is the header offset plus 2.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Only EINTR is retried, at most three times. MSG_DONTWAIT makes a full socket fail instead of
    // blocking the event loop, and MSG_NOSIGNAL avoids SIGPIPE.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::sendto(fd_, state.constData(), static_cast<size_t>(state.size()),
                     MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                     length) >= 0) {
            return true;
        }
        if (errno != EINTR) break;
    }
    return false;
}

qint64 SystemdNotifier::watchdogIntervalUs() const {
    bool ok = false;
    const qint64 usec = settings_.watchdogUsec.toLongLong(&ok);
    if (!ok || usec <= 0) return 0;
    // A WATCHDOG_PID that does not match this process turns the watchdog off; a value that cannot
    // be parsed becomes 0 and never matches.
    if (!settings_.watchdogPid.isEmpty() &&
        settings_.watchdogPid.toLongLong() != static_cast<qint64>(::getpid())) {
        return 0;  // meant for another process
    }
    return usec;
}

void SystemdNotifier::startWatchdog() {
    const qint64 usec = watchdogIntervalUs();
    if (!enabled() || usec == 0) return;
    // Half the interval, so one late tick does not count as a hang.
    const qint64 ms = qBound<qint64>(1, usec / 2000, 24LL * 3600 * 1000);
    watchdog_.start(static_cast<int>(ms));
    if (notify("WATCHDOG=1")) ++pings_;
}

}  // namespace torvalen::platform
