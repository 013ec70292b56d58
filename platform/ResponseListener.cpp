#include "platform/ResponseListener.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/TlsServerContext.h"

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

// Listeners are told apart from connections by the top bit of their epoll key.
constexpr quint64 kListenerBit = 1ull << 63;

quint64 keyOf(int fd, quint32 tag) {
    return (quint64(tag) << 32) | quint32(fd);
}

// Resets a connection at once instead of closing it in order.
void resetAndClose(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Hands the plain socket `fd` what it takes of `r` from block `part`, `offset` on: a file block
// with sendfile, from the file's pages; else the blocks of bytes up to the next file in one
// call, "more" when a file follows, so the system does not send a short segment before it.
// Returns the bytes taken, or -1 with errno set.
qint64 sendPlain(int fd, const Response& r, int part, qint64 offset) {
    if (const auto& file = r.files[part]) return file->sendTo(fd, offset, file->size() - offset);
    iovec v[Response::kParts];
    int count = 0;
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    for (int i = part; i < Response::kParts; ++i) {
        if (r.files[i]) {
            flags |= MSG_MORE;
            break;
        }
        const QByteArray& p = r.parts[i];
        const qint64 from = i == part ? offset : 0;
        if (p.size() - from <= 0) continue;
        v[count].iov_base = const_cast<char*>(p.constData() + from);
        v[count].iov_len = size_t(p.size() - from);
        ++count;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = size_t(count);
    return ::sendmsg(fd, &m, flags);
}

// A listening socket on `a` (null: every address, IPv6 and IPv4); -1 with errno set.
int listenOn(const IpAddress* a, quint16 port) {
    const bool v6 = !a || a->v6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool dual = v6 && !a;
    if (fd < 0 && !a) {
        // No IPv6 on this machine: every IPv4 address.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        dual = false;
    }
    if (fd < 0) return -1;
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage s{};
    socklen_t len;
    if (dual || (a && a->v6)) {
        // All addresses: one socket for both families, IPv4 clients arrive as mapped
        // addresses. One IPv6 address: that address alone.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (a) {
            std::memcpy(in6->sin6_addr.s6_addr, a->bytes.data(), 16);
            in6->sin6_scope_id = a->scopeId;
        } else {
            in6->sin6_addr = in6addr_any;
        }
        len = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (a)
            std::memcpy(&in->sin_addr, a->bytes.data(), 4);
        else
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *in;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 ||
        ::listen(fd, TcpSocket::kMaxPendingConnections) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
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

quint64 ResponseListener::keyOf(const Connection& c) const {
    return platform::keyOf(c.fd, c.tag);
}

TcpSocket::Failure ResponseListener::listen(quint16 port, const QList<IpAddress>& addresses,
                                            QList<Skipped>* skipped) {
    closeListener();
    if (epollFd_ < 0) return failureFor(EMFILE);
    if (addresses.isEmpty()) {
        const int fd = listenOn(nullptr, port);
        if (fd < 0) return failureFor(errno);
        listenFds_ << fd;
    } else {
        TcpSocket::Failure last;
        for (const IpAddress& a : addresses) {
            // Every address on the same port: the first one fixes it when any is asked for.
            const int fd = listenOn(&a, listenFds_.isEmpty() ? port : port_);
            if (fd < 0) {
                const int error = errno;
                last = failureFor(error);
                if (error == EADDRINUSE) {
                    closeListener();
                    return last;
                }
                if (skipped) skipped->append({a.toString(), last});
                continue;
            }
            if (listenFds_.isEmpty()) port_ = boundPort(fd);
            listenFds_ << fd;
        }
        if (listenFds_.isEmpty()) return last;
    }
    port_ = boundPort(listenFds_.first());
    accepting_ = false;
    updateAccepting();
    return {};
}

void ResponseListener::closeListener() {
    for (int fd : std::as_const(listenFds_)) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }
    listenFds_.clear();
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

qint64 ResponseListener::ageMs(quint64 id) const {
    const auto it = connections_.constFind(int(quint32(id)));
    if (it == connections_.cend() || keyOf(*it) != id) return -1;
    return nowMs() - it->acceptedMs;
}

void ResponseListener::updateAccepting() {
    const bool want =
        !listenFds_.isEmpty() && !acceptBackoff_ && openConnections() < maxConnections_;
    if (want == accepting_) return;
    for (int fd : std::as_const(listenFds_)) {
        if (want) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kListenerBit | quint32(fd);
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
        } else {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        }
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
            if (key & kListenerBit) {
                acceptSome(int(quint32(key)));
                continue;
            }
            const int fd = int(quint32(key));
            const auto it = connections_.find(fd);
            if (it == connections_.end() || keyOf(*it) != key) continue;
            if (events[i].events & EPOLLERR) {
                finish(fd, true);
                continue;
            }
            // Both directions closed (EPOLLHUP) is handled as input: the rest is read, and the
            // close is clean once the whole response is out. A TLS session may need to read
            // when the socket can send, and the other way round.
            const bool readable =
                (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) || (it->tls && !it->shut);
            if (pump(*it, readable)) watch(*it, false);
        }
        if (n < 64) return;
    }
}

void ResponseListener::acceptSome(int listenFd) {
    while (listenFds_.contains(listenFd) && openConnections() < maxConnections_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            IpAddress peer;
            IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), &peer);
            const QByteArray client = peer.clientKey();
            if (!allowed_.allows(peer)) {
                resetAndClose(fd);
                ++refusedNotAllowed_;
                emit clientRefused(Refusal::NotAllowed, peer.toString());
                continue;
            }
            // Accepting runs ahead of the other events: a client that got its answer and
            // closed may still be counted. Its pending closes are looked at before refusing (at
            // most its places are read again, and only when it is at its limit).
            if (perClient_.value(client) >= maxPerAddress_) catchUpWith(client);
            if (perClient_.value(client) >= maxPerAddress_) {
                resetAndClose(fd);
                ++refusedAddressLimit_;
                emit clientRefused(Refusal::AddressLimit, peer.toString());
                continue;
            }
            serve(fd, peer, client);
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

void ResponseListener::catchUpWith(const QByteArray& client) {
    QList<int> fds;
    for (const Connection& c : std::as_const(connections_)) {
        if (c.client == client) fds << c.fd;
    }
    for (const int fd : std::as_const(fds)) {
        // Twice: a read that takes less than its buffer ends a round, and the close may wait
        // behind the request.
        for (int round = 0; round < 2; ++round) {
            const auto it = connections_.find(fd);
            if (it == connections_.end() || !pump(*it, true)) break;
            if (round == 1 || it->peerClosed) {
                watch(*it, false);
                break;
            }
        }
    }
}

void ResponseListener::serve(int fd, const IpAddress& peer, const QByteArray& client) {
    Connection& c = connections_[fd];
    c.fd = fd;
    c.tag = ++nextTag_ & 0x7FFFFFFFu;
    if (c.tag == 0) c.tag = nextTag_ = 1;
    c.peer = peer;
    c.client = client;
    ++perClient_[client];
    c.acceptedMs = c.activeMs = nowMs();
    if (tls_) {
        c.tls = tls_->newSession(fd);
        if (!c.tls) {
            finish(fd, true);
            return;
        }
    }
    if (!handler_ && route_) {
        c.deciding = true;
    } else if (!handler_) {
        c.response = respond_();
        if (c.tls) c.response.inlineFiles();
        c.response.close = true;
        c.sending = true;
        c.closing = true;
    }
    if (!pump(c, true)) return;
    if (c.deciding && !routeWait_.isActive()) routeWait_.start();
    if (watch(c, true)) updateSweep();
}

void ResponseListener::resume(quint64 id) {
    const int fd = int(quint32(id));
    const auto it = connections_.find(fd);
    if (it == connections_.end() || keyOf(*it) != id || !it->waiting) return;
    it->waiting = false;
    it->activeMs = nowMs();
    if (pump(*it, false)) watch(*it, false);
}

bool ResponseListener::drain(Connection& c) {
    char scratch[16384];
    for (;;) {
        ssize_t n;
        if (c.tls && !c.shut) {
            c.tlsWantsWrite = false;  // set again below (or by the sending side) when it does
            const int r = TlsServerContext::read(c.tls, scratch, int(sizeof scratch));
            if (r > 0) {
                n = r;
            } else {
                switch (r) {
                    case TlsServerContext::WantRead:
                        return true;
                    case TlsServerContext::WantWrite:
                        c.tlsWantsWrite = true;
                        return true;
                    case TlsServerContext::Closed:
                        c.peerClosed = true;
                        return true;
                    default:
                        // A failed handshake or a broken session.
                        finish(c.fd, true);
                        return false;
                }
            }
        } else {
            n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0) {
                c.peerClosed = true;
                return true;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                finish(c.fd, true);
                return false;
            }
        }
        if (handler_ && !c.closing && !c.shut) {
            // Requests wait here until they are answered; more than any request needs is not a
            // client of this server.
            c.input.append(scratch, n);
            if (c.input.size() > kMaxInputBytes) {
                finish(c.fd, true);
                return false;
            }
        } else {
            c.inputTotal += n;
            if (c.inputTotal > kMaxInputBytes) {
                finish(c.fd, true);
                return false;
            }
            if (!handler_ && !c.shut) c.activeMs = nowMs();
            if (c.deciding && c.input.size() <= kMaxRouteLine)
                c.input.append(scratch, qMin<qsizetype>(n, kMaxRouteLine + 1 - c.input.size()));
            if (closeAfterRequest_ && !handler_) {
                // A request head ends with CR LF CR LF (or LF LF from lax clients); anything
                // after it means the client goes on sending, and the close must wait for it.
                for (ssize_t i = 0; i < n; ++i)
                    c.tail = (c.tail << 8) | quint8(scratch[i]);
                c.requestEnded = c.tail == 0x0D0A0D0Au || (c.tail & 0xFFFFu) == 0x0A0Au;
            }
        }
        // A short read took all there was: level-triggered events report what comes next.
        if (!c.tls && size_t(n) < sizeof scratch) return true;
    }
}

bool ResponseListener::takeRequests(Connection& c) {
    while (!c.sending && !c.waiting && !c.shut) {
        Response r;
        qsizetype consumed = 0;
        const RequestHandler::Step step =
            handler_->handle(keyOf(c), c.peer, c.input, c.peerClosed, &r, &consumed);
        if (step == RequestHandler::Step::NeedMore) return true;
        if (step == RequestHandler::Step::Wait) {
            c.waiting = true;
            return true;
        }
        c.input.remove(0, qBound<qsizetype>(0, consumed, c.input.size()));
        c.response = std::move(r);
        if (c.tls) c.response.inlineFiles();
        c.part = 0;
        c.offset = 0;
        c.sending = true;
        c.closing = c.response.close || c.peerClosed;
        if (c.closing) c.input.clear();
    }
    return true;
}

QByteArray Response::joined() const {
    QByteArray all;
    all.reserve(size());
    for (int i = 0; i < kParts; ++i)
        all += files[i] ? files[i]->readAll() : parts[i];
    return all;
}

void Response::inlineFiles() {
    for (int i = 0; i < kParts; ++i) {
        if (!files[i]) continue;
        parts[i] = files[i]->readAll();
        files[i].reset();
    }
}

bool ResponseListener::send(Connection& c, bool* blocked) {
    for (;;) {
        while (c.part < Response::kParts && c.offset >= c.response.partSize(c.part)) {
            ++c.part;
            c.offset = 0;
        }
        if (c.part >= Response::kParts) return true;
        qint64 n = 0;
        if (c.tls) {
            const QByteArray& p = c.response.parts[c.part];
            const int len = int(qMin<qint64>(p.size() - c.offset, 1 << 20));
            const int r = TlsServerContext::write(c.tls, p.constData() + c.offset, len);
            if (r <= 0) {
                if (r == TlsServerContext::WantWrite || r == TlsServerContext::WantRead) {
                    c.tlsWantsWrite = r == TlsServerContext::WantWrite;
                    *blocked = true;
                    return true;
                }
                finish(c.fd, true);
                return false;
            }
            c.tlsWantsWrite = false;
            n = r;
        } else {
            const qint64 r = sendPlain(c.fd, c.response, c.part, c.offset);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    *blocked = true;
                    return true;
                }
                finish(c.fd, true);
                return false;
            }
            n = r;
        }
        c.activeMs = nowMs();
        while (n > 0 && c.part < Response::kParts) {
            const qint64 step = qMin(n, c.response.partSize(c.part) - c.offset);
            c.offset += step;
            n -= step;
            if (c.offset >= c.response.partSize(c.part)) {
                ++c.part;
                c.offset = 0;
            }
        }
    }
}

bool ResponseListener::shut(Connection& c) {
    if (c.tls && TlsServerContext::shutdown(c.tls) == TlsServerContext::WantWrite) {
        c.tlsWantsWrite = true;
        return true;  // the close notification waits for room
    }
    if (::shutdown(c.fd, SHUT_WR) != 0) {
        finish(c.fd, true);
        return false;
    }
    c.shut = true;
    c.tlsWantsWrite = false;
    c.response = Response();  // the system holds the rest
    c.input = QByteArray();
    return true;
}

bool ResponseListener::pump(Connection& c, bool readable) {
    const int fd = c.fd;
    if (readable && !c.peerClosed && !drain(c)) return false;
    if (c.deciding && !decide(c, false)) return true;
    if (!handler_ && !c.shut && c.part == 0 && c.offset == 0 && c.requestEnded &&
        c.response.size() <= kEarlyCloseMaxBytes)
        c.closeEarly = true;
    while (!c.shut) {
        if (handler_ && !c.sending) {
            if (!takeRequests(c)) return false;
            if (!c.sending) break;
        }
        bool blocked = false;
        if (!send(c, &blocked)) return false;
        if (blocked) break;
        // The whole response is with the system.
        if (handler_ && !c.closing) {
            c.sending = false;
            c.response = Response();
            c.activeMs = nowMs();  // ready for the next request
            continue;
        }
        if (c.closeEarly && c.requestEnded && !c.peerClosed) {
            // The request had been read to its end before the response went out: look once
            // more for late input (unless it was read just now), and close at once when there
            // is none; the close sends the FIN after the response.
            if (!readable && !drain(c)) return false;
            if (c.requestEnded && !c.peerClosed) {
                finish(fd, false);
                return false;
            }
        }
        if (!shut(c)) return false;
        if (!c.shut) break;
    }
    if (c.peerClosed && (c.shut || (handler_ && !c.sending && !c.waiting))) {
        // Everything handed over (or nothing left to answer), nothing left unread: a clean
        // close.
        finish(fd, false);
        return false;
    }
    return true;
}

void ResponseListener::setRoutes(QList<QByteArray> prefixes, Route route) {
    routePrefixes_ = std::move(prefixes);
    route_ = std::move(route);
    routeWait_.setInterval(kRouteWaitMs / 4);
    connect(&routeWait_, &QTimer::timeout, this, &ResponseListener::decideWaiting,
            Qt::UniqueConnection);
}

bool ResponseListener::decide(Connection& c, bool force) {
    const QByteArray& in = c.input;
    const qsizetype end = in.indexOf('\n');
    bool routed = false;
    if (end >= 0 || in.size() > kMaxRouteLine || c.peerClosed || force) {
        for (const QByteArray& p : std::as_const(routePrefixes_))
            routed = routed || (in.startsWith(p) && in.size() <= kMaxRouteLine);
    } else if (in.isEmpty()) {
        return false;  // nothing yet: routeWait_ decides in time
    } else {
        bool could = false;
        for (const QByteArray& p : std::as_const(routePrefixes_))
            could = could || p.startsWith(in) || in.startsWith(p);
        if (could) return false;  // the line may still name a route
    }
    if (routed) {
        QByteArray line = end >= 0 ? in.left(end) : in;
        if (line.endsWith('\r')) line.chop(1);
        c.response = route_(line);
    } else {
        c.response = respond_();
    }
    if (c.tls) c.response.inlineFiles();
    c.response.close = true;
    c.deciding = false;
    c.input = QByteArray();
    c.sending = true;
    c.closing = true;
    return true;
}

void ResponseListener::decideWaiting() {
    const qint64 now = nowMs();
    QList<int> due;
    bool waiting = false;
    for (const Connection& c : std::as_const(connections_)) {
        if (!c.deciding) continue;
        if (now - c.acceptedMs >= (c.input.isEmpty() ? kRouteWaitMs : kRouteLineWaitMs))
            due << c.fd;
        else
            waiting = true;
    }
    for (const int fd : std::as_const(due)) {
        const auto it = connections_.find(fd);
        if (it == connections_.end() || !it->deciding) continue;
        decide(*it, true);
        if (pump(*it, false)) watch(*it, false);
    }
    if (!waiting) routeWait_.stop();
}

bool ResponseListener::watch(Connection& c, bool add) {
    // Input until the client closes its side, output while a response is on its way.
    const bool output = (c.sending && !c.shut) || c.tlsWantsWrite;
    const unsigned want =
        (c.peerClosed ? 0u : unsigned(EPOLLIN | EPOLLRDHUP)) | (output ? unsigned(EPOLLOUT) : 0u);
    if (!add && want == c.watched) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = keyOf(c);
    if (::epoll_ctl(epollFd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev) != 0) {
        finish(c.fd, true);
        return false;
    }
    c.watched = want;
    return true;
}

void ResponseListener::finish(int fd, bool drop) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    const quint64 key = keyOf(*it);
    if (const auto n = perClient_.find(it->client); n != perClient_.end() && --*n <= 0)
        perClient_.erase(n);
    if (it->tls) TlsServerContext::free(it->tls);
    connections_.erase(it);
    if (drop)
        resetAndClose(fd);
    else
        ::close(fd);  // also leaves the epoll set
    if (handler_) handler_->ended(key);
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
        if (c.shut || (c.sending && !c.tls)) {
            // The client still reading what the system holds is not idle, also while the
            // system's buffer is too full to take more of the response: a slow but steady
            // reader of a large page frees room more slowly than the idle time-out.
            int unsent = 0;
            if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent != c.unsent) {
                if (c.unsent >= 0) c.activeMs = now;
                c.unsent = unsent;
            }
        }
        if (now - c.acceptedMs >= lifetimeMs_ || (!c.waiting && now - c.activeMs >= idleTimeoutMs_))
            drop << c.fd;
    }
    for (int fd : std::as_const(drop))
        finish(fd, true);
}

}  // namespace torvalen::platform
