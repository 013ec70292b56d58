#include "platform/PosixFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>

namespace torvalen::platform {

PlatformError fileErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return {};
        case ENOENT:
            return {53, QStringLiteral("File not found")};
        case ENOTDIR:
            return {76, QStringLiteral("Path not found")};
        case ENOSPC:
        case EDQUOT:
            return {61, QStringLiteral("Disk full")};
        case EACCES:
        case EPERM:
            return {70, QStringLiteral("Permission denied")};
        case EROFS:
            return {75, QStringLiteral("Path/File access error (read-only file system)")};
        case EIO:
            return {57, QStringLiteral("Device I/O error")};
        case EISDIR:
            return {75, QStringLiteral("Path/File access error (is a folder)")};
        case EMFILE:
        case ENFILE:
            return {67, QStringLiteral("Too many files")};
        default:
            return {75, QStringLiteral("Path/File access error (errno %1)").arg(err)};
    }
}

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

bool writeFully(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

bool PosixFileStore::isFile(const QString& path) {
    struct stat st {};
    return ::stat(nativePath(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

PlatformError PosixFileStore::readAll(const QString& path, QByteArray* out) {
    out->clear();
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileErrorFromErrno(errno);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fileErrorFromErrno(err);
        }
        if (n == 0) break;
        out->append(buf, n);
    }
    ::close(fd);
    return {};
}

PlatformError PosixFileStore::writeAtomically(const QString& path, const QByteArray& data,
                                              int mode) {
    const QFileInfo info(path);
    const QByteArray dir = nativePath(info.absolutePath());
    QByteArray tmpl = nativePath(info.absoluteFilePath()) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fileErrorFromErrno(errno);
    int err = 0;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 ||
        !writeFully(fd, data.constData(), data.size()) || ::fsync(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 &&
        ::rename(tmpl.constData(), nativePath(info.absoluteFilePath()).constData()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmpl.constData());
        return fileErrorFromErrno(err);
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

PlatformError PosixFileStore::append(const QString& path, const QByteArray& data, int mode) {
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return fileErrorFromErrno(errno);
    int err = 0;
    if (!writeFully(fd, data.constData(), data.size())) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return fileErrorFromErrno(err);
}

bool PosixFileStore::canReplace(const QString& path) {
    const QFileInfo info(path);
    // access() answers for the real user, which is the one the setup program acts for; a
    // read-only file system is refused for every user, root included.
    if (::access(nativePath(info.absolutePath()).constData(), W_OK | X_OK) != 0) return false;
    const QByteArray file = nativePath(info.absoluteFilePath());
    return ::access(file.constData(), F_OK) != 0 || ::access(file.constData(), R_OK | W_OK) == 0;
}

}  // namespace torvalen::platform
