#include "platform/SealedFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace torvalen::platform {

std::shared_ptr<const SealedFile> SealedFile::create(const QByteArray& bytes) {
    const int fd = ::memfd_create("torvalen-response", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return nullptr;
        }
        done += n;
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const SealedFile>(new SealedFile(fd, done));
}

SealedFile::~SealedFile() {
    ::close(fd_);
}

qint64 SealedFile::sendTo(int fd, qint64 offset, qint64 length) const {
    // sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the call, and one
    // that the call raised (also when it sent part of the bytes first) is taken before it is
    // let through again. A caller that holds it back already keeps its own.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    const bool held = sigismember(&before, SIGPIPE) == 1;
    off_t from = off_t(offset);
    const ssize_t n = ::sendfile(fd, fd_, &from, size_t(length));
    const int error = errno;
    if (!held) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    errno = error;
    return n;
}

QByteArray SealedFile::readAll() const {
    QByteArray out(size_, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size_) {
        const ssize_t n = ::pread(fd_, out.data() + done, size_t(size_ - done), off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return QByteArray();
        done += n;
    }
    return out;
}

}  // namespace torvalen::platform
