/*
 * Sends journal entries over a Unix datagram socket that is opened on the first send and kept
 * until destruction. `send` encodes the fields and tries one non-blocking datagram. Only when the
 * socket reports the entry too large or short of buffers does it copy the bytes into a sealed
 * memory file and pass that descriptor in an empty datagram.
 */
#include "platform/JournalWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace torvalen::platform {

JournalWriter::JournalWriter(QString socketPath) : path_(QFile::encodeName(socketPath)) {}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool JournalWriter::available() const {
    struct stat st {};
    return ::stat(path_.constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

QByteArray JournalWriter::encode(const Fields& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        out += name;
        // For example, MESSAGE with value "a\nb" becomes "MESSAGE\n", bytes 03 00 00 00 00 00 00
        // 00, "a\nb" and "\n".
        if (!value.contains('\n')) {
            out += '=';
            out += value;
        } else {
            out += '\n';
            quint64 n = static_cast<quint64>(value.size());
            for (int i = 0; i < 8; ++i, n >>= 8)
                out += static_cast<char>(n & 0xff);
            out += value;
        }
        out += '\n';
    }
    return out;
}

bool JournalWriter::sendDatagram(const QByteArray& data, int passFd, int* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed, so a shorter path always leaves a terminating zero byte in sun_path.
    if (path_.size() >= static_cast<qsizetype>(sizeof(addr.sun_path))) {
        *err = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path_.constData(), static_cast<size_t>(path_.size()));
    iovec iov{const_cast<char*>(data.constData()), static_cast<size_t>(data.size())};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof(addr);
    // The memory-file case sends no payload, only the passed descriptor.
    msg.msg_iov = data.isEmpty() ? nullptr : &iov;
    msg.msg_iovlen = data.isEmpty() ? 0 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    // A full journal queue is not waited for: the event loop must not stall on logging.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        // Only interrupted calls are retried, at most three times; EAGAIN from a full queue fails
        // at once.
        if (errno != EINTR) break;
    }
    *err = errno;
    return false;
}

bool JournalWriter::send(const Fields& fields) {
    // If creating the socket fails, the next send tries again.
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const QByteArray data = encode(fields);
    int err = 0;
    if (sendDatagram(data, -1, &err)) return true;
    // Other errors mean the journal refused or is absent, so a memory file would not help.
    if (err != EMSGSIZE && err != ENOBUFS) return false;
    // Too large for a datagram: the journal reads the entry from a sealed memory file.
    const int mfd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mfd < 0) return false;
    bool ok = true;
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n =
            ::write(mfd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n > 0)
            done += n;
        else if (n == 0 || errno != EINTR)
            ok = false;
    }
    // Sealing comes after every byte is written, since F_SEAL_WRITE forbids further writes.
    ok = ok &&
         ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    ok = ok && sendDatagram(QByteArray(), mfd, &err);
    ::close(mfd);
    return ok;
}

}  // namespace torvalen::platform
