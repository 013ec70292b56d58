/*
 * Sends a directory path to the helper over its socket and waits, up to a timeout, for one
 * fixed-size answer, which it turns into byte counts. The mutex keeps request and answer paired,
 * and late_ counts answers still owed for requests that timed out.
 */
#include "platform/DirectoryHelper.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/DirectoryStatProtocol.h"

namespace torvalen::platform {

namespace {
// Set by adopt and never cleared or freed.
DirectoryHelper* g_helper = nullptr;
}

DirectoryHelper* DirectoryHelper::instance() {
    return g_helper;
}

void DirectoryHelper::adopt(int fd, pid_t pid) {
    // Made once at start and kept for the life of the process.
    if (!g_helper) g_helper = new DirectoryHelper(fd, pid);
}

// Reads with a zero-timeout poll, so it never blocks: if an owed answer has not arrived yet, the
// current request gives up as TimedOut.
bool DirectoryHelper::drainLate() {
    char answer[dirstat::kAnswerSize];
    while (late_ > 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        if (::recv(fd_, answer, sizeof answer, MSG_DONTWAIT) <= 0) return false;
        --late_;
    }
    return true;
}

DirectoryHelper::Answer DirectoryHelper::measure(const QByteArray& path, int timeoutMs,
                                                 VolumeSpace* out) {
    *out = {};
    // Checked before locking, so an over-long path never reaches the helper, which would only
    // answer NotMeasured.
    if (path.isEmpty() || path.size() > qsizetype(dirstat::kMaxPath)) return Answer::NotMeasured;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return Answer::NotMeasured;
    // Any stale answer must be consumed first, or it would be read as the answer to this request.
    if (!drainLate()) return Answer::TimedOut;
    ssize_t sent;
    do {
        sent = ::send(fd_, path.constData(), size_t(path.size()), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != path.size()) return Answer::NotMeasured;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // The request stays outstanding in the helper, so its answer is counted as owed and discarded
    // by a later drainLate.
    if (ready == 0) {
        ++late_;
        return Answer::TimedOut;
    }
    // One byte larger than an answer, so a longer packet gives n = kAnswerSize + 1 and fails
    // parseAnswer's exact-size check instead of passing truncated.
    char answer[dirstat::kAnswerSize + 1];
    ssize_t n;
    do {
        n = ::recv(fd_, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    dirstat::Status status;
    dirstat::Figures f;
    if (n <= 0 || !dirstat::parseAnswer(answer, size_t(n), &status, &f)) return Answer::NotMeasured;
    if (status != dirstat::Status::Measured) return Answer::NotMeasured;
    // Counts are in blocks; for example, 1000 available blocks of 4096 bytes give 4,096,000 bytes.
    out->freeToCaller = f.blocksAvailable * f.blockSize;
    out->totalBytes = f.blocks * f.blockSize;
    out->totalFree = f.blocksFree * f.blockSize;
    out->inodes = f.inodes;
    out->inodesFree = f.inodesFree;
    return Answer::Measured;
}

}  // namespace torvalen::platform
