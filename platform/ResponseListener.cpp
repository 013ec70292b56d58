#include "platform/ResponseListener.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace torvalen::platform {

namespace {

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TcpSocket::Failure failureFor(int error) {
    switch (error) {
        case EADDRINUSE:
            return {TcpSocket::kErrAddressInUse, QStringLiteral("Address is already in use")};
        case EACCES:
        case EPERM:
            return {TcpSocket::kErrPermissionDenied, QStringLiteral("Permission denied")};
        case EADDRNOTAVAIL:
            return {TcpSocket::kErrAddressNotAvailable, QStringLiteral("Address is not available")};
        default:
            return {TcpSocket::kErrInvalidArgument,
                    QStringLiteral("Socket failure: ") + QString::fromLocal8Bit(strerror(error))};
    }
}

constexpr quint64 kListenerKey = ~0ull;

quint64 keyOf(int fd, quint32 tag) {
    return (quint64(tag) << 32) | quint32(fd);
}

}  // namespace

ResponseListener::ResponseListener(Responder respond, QObject* parent)
    : QObject(parent), respond_(std::move(respond)) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ >= 0) {
        notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ResponseListener::onEvents);
    }
    connect(&sweep_, &QTimer::timeout, this, &ResponseListener::sweep);
}

ResponseListener::~ResponseListener() {
    closeListener();
    const QList<int> open = connections_.keys();
    for (int fd : open)
        finish(fd, true);
    delete notifier_;
    if (epollFd_ >= 0) ::close(epollFd_);
}

TcpSocket::Failure ResponseListener::listen(quint16 port) {
    closeListener();
    if (epollFd_ < 0) return failureFor(EMFILE);
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failureFor(errno);
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        // One socket for both families: IPv4 clients arrive as mapped addresses.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) rc = ::listen(fd, TcpSocket::kMaxPendingConnections);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        return failureFor(error);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = fd;
    accepting_ = false;
    updateAccepting();
    return {};
}

void ResponseListener::closeListener() {
    if (listenFd_ < 0) return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    ::close(listenFd_);
    listenFd_ = -1;
    accepting_ = false;
}

void ResponseListener::setMaxConnections(int n) {
    maxConnections_ = n < 1 ? 1 : n;
    updateAccepting();
}

void ResponseListener::setIdleTimeoutMs(int ms) {
    idleTimeoutMs_ = ms < 1 ? 1 : ms;
    updateSweep();
}

void ResponseListener::setLifetimeMs(int ms) {
    lifetimeMs_ = ms < 1 ? 1 : ms;
    updateSweep();
}

void ResponseListener::updateAccepting() {
    const bool want = listenFd_ >= 0 && !acceptBackoff_ && openConnections() < maxConnections_;
    if (want == accepting_) return;
    if (want) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerKey;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return;
    } else {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    }
    accepting_ = want;
}

void ResponseListener::onEvents() {
    epoll_event events[64];
    // Bounded: whatever is left is reported again by the notifier.
    for (int round = 0; round < 16; ++round) {
        const int n = ::epoll_wait(epollFd_, events, 64, 0);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const quint64 key = events[i].data.u64;
            if (key == kListenerKey) {
                acceptSome();
                continue;
            }
            const int fd = int(quint32(key));
            const auto it = connections_.find(fd);
            if (it == connections_.end() || keyOf(fd, it->tag) != key) continue;
            if (events[i].events & EPOLLERR) {
                finish(fd, true);
                continue;
            }
            // Both directions closed (EPOLLHUP) is handled as input: the rest is read, and the
            // close is clean once the whole response is out.
            if (pump(*it, events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) watch(*it, false);
        }
        if (n < 64) return;
    }
}

void ResponseListener::acceptSome() {
    while (listenFd_ >= 0 && openConnections() < maxConnections_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: stop for a moment instead of spinning, then try
            // again rather than staying deaf.
            acceptBackoff_ = true;
            QTimer::singleShot(kAcceptRetryMs, this, [this] {
                acceptBackoff_ = false;
                updateAccepting();
            });
        }
        break;
    }
    updateAccepting();
}

void ResponseListener::serve(int fd) {
    Connection& c = connections_[fd];
    c.fd = fd;
    c.tag = ++nextTag_;
    c.response = respond_();
    c.acceptedMs = c.activeMs = nowMs();
    if (!pump(c, true)) return;
    if (watch(c, true)) updateSweep();
}

bool ResponseListener::drain(Connection& c) {
    char scratch[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            c.input += n;
            if (c.input > kMaxInputBytes) {
                finish(c.fd, true);
                return false;
            }
            if (!c.shut) c.activeMs = nowMs();
            if (closeAfterRequest_) {
                // A request head ends with CR LF CR LF (or LF LF from lax clients); anything
                // after it means the client goes on sending, and the close must wait for it.
                c.requestEnded = false;
                for (ssize_t i = 0; i < n; ++i)
                    c.tail = (c.tail << 8) | quint8(scratch[i]);
                c.requestEnded = c.tail == 0x0D0A0D0Au || (c.tail & 0xFFFFu) == 0x0A0Au;
            }
            // A short read took all there was: level-triggered events report what comes next.
            if (size_t(n) < sizeof scratch) return true;
            continue;
        }
        if (n == 0) {
            c.peerClosed = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        finish(c.fd, true);
        return false;
    }
}

bool ResponseListener::pump(Connection& c, bool readable) {
    const int fd = c.fd;
    if (readable && !c.peerClosed && !drain(c)) return false;
    if (c.sent == 0 && c.requestEnded && c.response.size() <= kEarlyCloseMaxBytes)
        c.closeEarly = true;
    while (!c.shut) {
        const qint64 left = c.response.size() - c.sent;
        if (left > 0) {
            const ssize_t n = ::send(fd, c.response.constData() + c.sent, size_t(left),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent += n;
                c.activeMs = nowMs();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            finish(fd, true);
            return false;
        }
        if (c.closeEarly && c.requestEnded && !c.peerClosed) {
            // The whole response is with the system and the request had been read to its end
            // before it went out: look once more for late input (unless it was read just now),
            // and close at once when there is none; the close sends the FIN after the response.
            if (!readable && !drain(c)) return false;
            if (c.requestEnded && !c.peerClosed) {
                finish(fd, false);
                return false;
            }
        }
        if (::shutdown(fd, SHUT_WR) != 0) {
            finish(fd, true);
            return false;
        }
        c.shut = true;
        c.response = QByteArray();  // the system holds the rest
    }
    if (c.shut && c.peerClosed) {
        // Everything handed over, nothing left unread: a clean close.
        finish(fd, false);
        return false;
    }
    return true;
}

bool ResponseListener::watch(Connection& c, bool add) {
    // Input until the client closes its side, output until the response is handed over.
    const unsigned want =
        (c.peerClosed ? 0u : unsigned(EPOLLIN | EPOLLRDHUP)) | (c.shut ? 0u : unsigned(EPOLLOUT));
    if (!add && want == c.watched) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = keyOf(c.fd, c.tag);
    if (::epoll_ctl(epollFd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev) != 0) {
        finish(c.fd, true);
        return false;
    }
    c.watched = want;
    return true;
}

void ResponseListener::finish(int fd, bool drop) {
    if (connections_.remove(fd) == 0) return;
    if (drop) {
        // Reset at once instead of lingering over data the client does not take.
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);  // also leaves the epoll set
    updateAccepting();
    updateSweep();
}

void ResponseListener::updateSweep() {
    if (connections_.isEmpty()) {
        sweep_.stop();
        return;
    }
    const int interval = qBound(10, qMin(idleTimeoutMs_, lifetimeMs_) / 5, 1000);
    if (!sweep_.isActive() || sweep_.interval() != interval) sweep_.start(interval);
}

void ResponseListener::sweep() {
    const qint64 now = nowMs();
    QList<int> drop;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        Connection& c = *it;
        if (c.shut) {
            // The client still reading what the system holds is not idle.
            int unsent = 0;
            if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent != c.unsent) {
                if (c.unsent >= 0) c.activeMs = now;
                c.unsent = unsent;
            }
        }
        if (now - c.acceptedMs >= lifetimeMs_ || now - c.activeMs >= idleTimeoutMs_) drop << c.fd;
    }
    for (int fd : std::as_const(drop))
        finish(fd, true);
}

}  // namespace torvalen::platform
