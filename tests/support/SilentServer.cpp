/*
 * Opens a listening TCP socket in the constructor and, only if that and an eventfd both succeed,
 * starts a thread that polls both every 10 ms, accepting connections into a list it neither reads
 * nor writes. The destructor wakes that thread through the eventfd, joins it, then closes the
 * descriptors; the accepted count is the one value the two threads share.
 */
#include "support/SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvalen::test {

SilentServer::SilentServer(const QString& ipv4, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const int one = 1;
    // The checks short-circuit, so the first failing call leaves errno for the message below.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::inet_pton(AF_INET, ipv4.toLatin1().constData(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 256) != 0) {
        why_ = QStringLiteral("cannot listen on %1:%2: %3")
                   .arg(ipv4)
                   .arg(port)
                   .arg(QString::fromUtf8(std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        why_ = QStringLiteral("eventfd: %1").arg(QString::fromUtf8(std::strerror(errno)));
        ::close(fd);
        return;
    }
    listener_ = fd;
    thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable, which ends the poll loop at its next
        // wake.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

void SilentServer::run() {
    std::vector<int> held;
    // Ends when the destructor writes to `wake_`; a test that forgets it still ends within
    // ten minutes.
    for (int round = 0; round < 60000; ++round) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, 10) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                held.push_back(c);
                ++accepted_;
            }
        }
    }
    // Accepted sockets stay open until here, so clients see a live connection that never answers.
    for (int c : held)
        ::close(c);
}

}  // namespace torvalen::test
