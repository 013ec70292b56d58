/*
 * Moves the calling thread into a new network namespace for the life of the object and returns it
 * to the old one afterwards. The constructor keeps a descriptor to the thread's current namespace,
 * unshares, and brings up loopback, recording the reason in why_ on failure. addAddress() puts
 * each IPv4 address on a new loopback alias, and the destructor rejoins the saved namespace.
 */
#include "support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvalen::test {

namespace {

// Reads errno at once, so it must be called right after the failing call.
QString systemError(const char* what) {
    return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromUtf8(std::strerror(errno));
}

// Sets IFF_UP on the interface `name` of the calling thread's namespace.
bool bringUp(int fd, const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

NetworkNamespace::NetworkNamespace() {
    // Uses thread-self rather than self, because unshare moves only the calling thread, and the
    // destructor must return that same thread.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
        why_ = systemError("open /proc/thread-self/ns/net");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_ = systemError("unshare(CLONE_NEWNET)");
        ::close(previous_);
        previous_ = -1;
        return;
    }
    // A fresh namespace has only lo, and it starts down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok_ = fd >= 0 && bringUp(fd, "lo");
    if (!ok_) why_ = systemError("bringing up lo");
    if (fd >= 0) ::close(fd);
}

// Does nothing if the constructor could not save the namespace; it must run on the constructing
// thread, since setns affects only the calling thread.
NetworkNamespace::~NetworkNamespace() {
    if (previous_ < 0) return;
    ::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
}

bool NetworkNamespace::addAddress(const QString& ipv4) {
    if (!ok_) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Each address goes on an alias of its own ("lo:1", "lo:2", ...).
    const QByteArray name = "lo:" + QByteArray::number(++aliases_);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.constData(), IFNAMSIZ - 1);
    auto* addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    addr->sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted address, and the alias is brought up only after
    // its address is set.
    bool done = ::inet_pton(AF_INET, ipv4.toLatin1().constData(), &addr->sin_addr) == 1 &&
                ::ioctl(fd, SIOCSIFADDR, &ifr) == 0 && bringUp(fd, name.constData());
    ::close(fd);
    return done;
}

}  // namespace torvalen::test
