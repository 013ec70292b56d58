#include "platform/ServerCheck.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <cstring>
#include <vector>

namespace torvalen::platform {

namespace {

// An SMB2 NEGOTIATE request (dialects 2.0.2 and 2.1) after its NetBIOS session header: the
// first thing an SMB client sends, which every SMB server answers.
constexpr unsigned char kNegotiate[] = {
    0x00, 0x00, 0x00, 0x68,                          // session message, 104 bytes
    0xFE, 'S',  'M',  'B',  0x40, 0x00, 0x00, 0x00,  // protocol, header size, credit charge
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  // status, NEGOTIATE, one credit
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, next command
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // message id
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // process id, tree id
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // session id
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // signature
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,  // size 36, two dialects, signing enabled
    0x00, 0x00, 0x00, 0x00,                          // capabilities
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // client GUID
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // client start time
    0x02, 0x02, 0x10, 0x02,                          // dialects
};
static_assert(sizeof kNegotiate == 4 + 104);

// Descriptors the check may take at once: what the process may still open, less a margin for
// everything else it does meanwhile.
size_t descriptorsFree() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).count();
    const qint64 left = qint64(limit.rlim_cur) - open - 128;
    return left < 16 ? 16 : size_t(left);
}

struct Probe {
    QString server;
    int fd = -1;
    bool sent = false;
};

}  // namespace

SilentServers silentSmbServers(const QStringList& servers, quint16 port, int timeoutMs,
                               const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    SilentServers out;
    QSet<QString>& silent = out.silent;
    std::vector<Probe> waiting;
    for (const QString& server : servers) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const QByteArray host = server.toLatin1();
        if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) !=
            0)
            continue;  // a name: the SMB client looks it up
        freeaddrinfo(found);
        if (out.looked.contains(server)) continue;
        out.looked.insert(server);
        waiting.push_back({server});
    }
    size_t next = 0;
    while (next < waiting.size() && !(cancel && cancel->load())) {
        // One turn: as many connections as descriptors allow, side by side, for one time-out.
        const size_t turn = std::min(waiting.size() - next, descriptorsFree());
        std::vector<Probe*> open;
        for (size_t k = next; k < next + turn; ++k) {
            Probe& p = waiting[k];
            addrinfo hints{};
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* a = nullptr;
            if (::getaddrinfo(p.server.toLatin1().constData(), QByteArray::number(port).constData(),
                              &hints, &a) != 0)
                continue;
            p.fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (p.fd >= 0 && ::connect(p.fd, a->ai_addr, a->ai_addrlen) != 0 &&
                errno != EINPROGRESS) {
                ::close(p.fd);  // refused at once: it answers
                p.fd = -1;
            }
            freeaddrinfo(a);
            if (p.fd >= 0) open.push_back(&p);
        }
        next += turn;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<pollfd> fds;
        while (!open.empty() && !(cancel && cancel->load())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) break;
            fds.clear();
            for (const Probe* p : open)
                fds.push_back({p->fd, short(p->sent ? POLLIN : POLLOUT), 0});
            // Short slices, so that a cancel is seen soon.
            const int n = ::poll(fds.data(), nfds_t(fds.size()), int(std::min<qint64>(left, 100)));
            if (n <= 0) continue;
            for (size_t k = 0; k < open.size();) {
                Probe& p = *open[k];
                const short got = fds[k].revents;
                bool done = false;
                if (got & (POLLERR | POLLHUP)) {
                    done = true;  // refused or reset: an answer
                } else if (!p.sent && (got & POLLOUT)) {
                    done = ::send(p.fd, kNegotiate, sizeof kNegotiate, MSG_NOSIGNAL) < 0;
                    p.sent = true;
                } else if (p.sent && (got & POLLIN)) {
                    done = true;  // anything at all: it answers
                }
                if (done) {
                    ::close(p.fd);
                    p.fd = -1;
                    open[k] = open.back();
                    open.pop_back();
                    fds[k] = fds.back();
                    fds.pop_back();
                } else {
                    ++k;
                }
            }
        }
        for (Probe* p : open) {
            silent.insert(p->server);
            ::close(p->fd);
            p->fd = -1;
        }
    }
    // Cancelled: the servers not looked at are not known.
    for (size_t k = next; k < waiting.size(); ++k)
        out.looked.remove(waiting[k].server);
    return out;
}

}  // namespace torvalen::platform
