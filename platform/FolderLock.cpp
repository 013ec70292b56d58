/*
 * Takes the exclusive flock of a folder by polling without blocking until a deadline passes, then
 * hands the open descriptor to a FlockHold, whose destruction closes it and so releases the lock.
 */
#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <cerrno>

namespace torvalen::platform {

namespace {

class FlockHold : public HeldLock {
public:
    explicit FlockHold(int fd) : fd_(fd) {}
    ~FlockHold() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<HeldLock> lockFolder(const QString& folder, int timeoutMs,
                                     const std::function<void()>& waiting, PlatformError* error) {
    *error = {};
    // O_DIRECTORY makes a path that is not a folder fail here with its own errno, and O_NONBLOCK
    // keeps the open itself from waiting.
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = fileErrorFromErrno(errno);
        return nullptr;
    }
    // A negative time-out counts as zero, which allows one try and then the time-out error.
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<FlockHold>(fd);
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = fileErrorFromErrno(errno);
            break;
        }
        if (deadline.hasExpired()) {
            *error = {kLockTimedOut, QStringLiteral("the lock is held by another process")};
            break;
        }
        // `told` keeps the callback to a single call, made only when a sleep follows.
        if (!told && waiting) waiting();
        told = true;
        QThread::msleep(20);
    }
    ::close(fd);
    return nullptr;
}

}  // namespace torvalen::platform
