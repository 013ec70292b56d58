#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>

namespace torvalen::test {

QByteArray blockingFetch(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // With the five-second receive timeout, a silent server makes recv fail and ends the read
    // loop.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char buf[4096];
        // At most 1000 reads of 4096 bytes, so no more than 4,096,000 bytes are collected.
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, n);
        }
    }
    ::close(fd);
    return got;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

void FakeVolumes::set(const QString& path, quint64 freeBytes, quint64 totalBytes) {
    QMutexLocker l(&mutex_);
    // Free bytes fill both the first and third field; set() and fail() each drop the other's
    // entry, so the later call decides the path's answer.
    spaces_[path] = {freeBytes, totalBytes, freeBytes};
    errors_.remove(path);
}

void FakeVolumes::fail(const QString& path, platform::VolumeError error) {
    QMutexLocker l(&mutex_);
    errors_[path] = error;
    spaces_.remove(path);
}

void FakeVolumes::block(const QString& path) {
    QMutexLocker l(&mutex_);
    blocked_.insert(path);
}

void FakeVolumes::release() {
    QMutexLocker l(&mutex_);
    blocked_.clear();
    released_.wakeAll();
}

platform::VolumeError FakeVolumes::query(const QString& path, platform::VolumeSpace* out) {
    QMutexLocker l(&mutex_);
    queried_ << path;
    QDeadlineTimer safety(5 * 60 * 1000);
    // The wait releases the mutex so release() can run, and the loop re-checks because wakes can
    // be spurious; past the deadline the query goes on unblocked.
    while (blocked_.contains(path) && !safety.hasExpired())
        released_.wait(&mutex_, safety);
    *out = {};
    // An error set for the path wins; with neither error nor space the path is not found and out
    // keeps its reset value.
    if (errors_.contains(path)) return errors_.value(path);
    if (!spaces_.contains(path)) return platform::VolumeError::NotFound;
    *out = spaces_.value(path);
    return platform::VolumeError::None;
}

QStringList FakeVolumes::queried() const {
    QMutexLocker l(&mutex_);
    return queried_;
}

void MemoryEventLog::write(const QString& source, platform::EventType type, int eventId,
                           const QString& text) {
    entries.append({source, type, eventId, text});
}

platform::PlatformError FailingFileStore::writeAtomically(const QString& path,
                                                          const QByteArray& data, int mode) {
    // The flag is read on each call, so a test can switch failures on and off mid-run.
    if (failWrites) return failure;
    return real_.writeAtomically(path, data, mode);
}

platform::PlatformError FailingFileStore::append(const QString& path, const QByteArray& data,
                                                 int mode) {
    if (failWrites) return failure;
    return real_.append(path, data, mode);
}

TestEnv::TestEnv() {
    env_ = std::make_unique<platform::LinuxEnv>(dir_.path());
    env_->setEventLog(&events);
    env_->setClock(&clock);
    // The machine's DNS domain comes from the test folder, never from the host or its resolver.
    env_->setMachineSources({[] { return QString(); }, path(QStringLiteral("resolv.conf"))});
}

TmpfsVolume::TmpfsVolume(quint64 sizeBytes) {
    // Without root or a temporary folder nothing is mounted, so ok() is false and the destructor
    // unmounts nothing.
    if (::geteuid() != 0 || !dir_.isValid()) return;
    const QByteArray target = QFile::encodeName(dir_.path());
    const QByteArray opts = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    mounted_ =
        ::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, opts.constData()) == 0;
}

TmpfsVolume::~TmpfsVolume() {
    // A lazy detach succeeds even while files on the volume are still open.
    if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

bool TmpfsVolume::fill(const QString& name, quint64 bytes) {
    QFile f(path() + QLatin1Char('/') + name);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray chunk(1 << 16, 'x');
    while (bytes > 0) {
        // Writes in 64 KiB pieces: 100000 bytes go as 65536 then 34464.
        const qint64 n = static_cast<qint64>(qMin<quint64>(bytes, chunk.size()));
        if (f.write(chunk.constData(), n) != n) return false;
        bytes -= static_cast<quint64>(n);
    }
    return f.flush();
}

DeadResolver::DeadResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; fd_ >= 0 && i < 50 && address_.isEmpty(); ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        // The low 16 bits come from the process id plus 7919 per attempt, so parallel test
        // processes tend to differ and each retry tries a new address.
        a.sin_addr.s_addr = htonl(0x7f530000u | ((::getpid() + i * 7919) & 0xffff));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            address_ = QString::fromLatin1(text);
        }
    }
}

DeadResolver::~DeadResolver() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace torvalen::test
