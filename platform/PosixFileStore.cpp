/*
 * Maps errno values to the program's error numbers and implements PosixFileStore over POSIX calls.
 * Reads, saves, set-asides and appends go through TrustedFile with the store's FileTrust, while
 * readNamedFile and isFile work on the plain path. After each successful writeAtomically, the
 * per-file time in lastCleanup_, guarded by mutex_, decides whether removeStaleTemporaries walks
 * the folder. That walk deletes the temporaries no process holds locked. canReplace only asks
 * access() and changes nothing.
 */
#include "platform/PosixFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace torvalen::platform {

// errno 0 gives code 0, the ok result, so append can pass a success straight through. An errno not
// listed here becomes 75, with its number in the message.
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
        case EEXIST:
            return {58, QStringLiteral("File already exists")};
        case EMFILE:
        case ENFILE:
            return {67, QStringLiteral("Too many files")};
        default:
            return {75, QStringLiteral("Path/File access error (errno %1)").arg(err)};
    }
}

PlatformError notRegularFile(unsigned mode) {
    // A device is either a character or a block device; any other type not named here is reported
    // as "not a regular file".
    const char* what = S_ISDIR(mode)                    ? "a folder"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "not a regular file";
    return {75, QStringLiteral("Path/File access error (is %1, not a regular file)")
                    .arg(QLatin1String(what))};
}

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Loops over partial writes and retries after EINTR. On failure it returns at once, so errno still
// holds the write's error for the caller.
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
    // lstat does not follow links, so a symbolic link to a file answers false.
    return ::lstat(nativePath(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

PlatformError PosixFileStore::readAll(const QString& path, QByteArray* out, qint64 maxSize) {
    // Goes through TrustedFile under this store's trust and size limit, unlike readNamedFile
    // below.
    return TrustedFile::read(path, trust_, maxSize, out);
}

PlatformError PosixFileStore::readNamedFile(const QString& path, QByteArray* out) {
    out->clear();
    // Opening a FIFO for reading would wait for a writer: open without blocking and refuse
    // anything that is not a regular file.
    const int fd =
        ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fileErrorFromErrno(errno);
    // O_NOCTTY keeps a terminal opened here from becoming the controlling one. fstat then checks
    // the opened descriptor, not a path that may have changed since.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const mode_t mode = st.st_mode;
        ::close(fd);
        // st stays zeroed when fstat fails, so a zero mode means the errno path and any other mode
        // means a file of the wrong kind.
        return mode != 0 ? notRegularFile(mode) : fileErrorFromErrno(err);
    }
    // Reads in 64 KiB chunks until end of file, with no size limit; after a read error `out` keeps
    // what was read so far.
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

void removeStaleTemporaries(const QString& path) {
    const QFileInfo info(path);
    const QByteArray dir = nativePath(info.absolutePath());
    // Temporaries are named "<name>.tmp-" plus a suffix and sit in the folder of the absolute
    // path.
    const QByteArray prefix = nativePath(info.fileName()) + ".tmp-";
    DIR* d = ::opendir(dir.constData());
    // A folder that cannot be opened is left as it is, and no error is reported.
    if (!d) return;
    const int dfd = ::dirfd(d);
    // A bounded walk: a folder is not expected to hold more than a few entries of ours.
    int looked = 0;
    while (dirent* e = ::readdir(d)) {
        // Counts every entry read, matching or not.
        if (++looked > 100000) break;
        if (std::strncmp(e->d_name, prefix.constData(), size_t(prefix.size())) != 0) continue;
        // O_NOFOLLOW skips symbolic links, and O_NONBLOCK keeps a FIFO of that name from blocking
        // the open.
        const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        // The lock shows that nobody holds the opened file. Comparing it with what the name points
        // to now ensures the name still names that file, not one put there since, before it is
        // unlinked.
        struct stat held {};
        struct stat named {};
        // A writer holds its temporary locked until it is renamed; a file nobody holds was
        // left by a process that ended in the middle of a write.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            ::unlinkat(dfd, e->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(d);
}

PlatformError PosixFileStore::writeAtomically(const QString& path, const QByteArray& data,
                                              int mode) {
    // Clean-up runs only after a successful save; a failed save returns its error as it is.
    if (PlatformError e = TrustedFile::save(path, data, mode, trust_); !e.ok()) return e;
    const QString name = QFileInfo(path).absoluteFilePath();
    bool clean = false;
    {
        // Monotonic milliseconds, so changes of the wall clock do not shift the one-minute
        // spacing.
        const qint64 now = QDeadlineTimer::current().deadline();
        QMutexLocker guard(&mutex_);
        const auto last = lastCleanup_.constFind(name);
        // The first write of a name always cleans; later writes clean only when 60000 ms have
        // passed since the last clean-up. A write at 30 s skips, while one at 61 s cleans and
        // restarts the minute.
        if (last == lastCleanup_.constEnd() || now - *last >= 60000) {
            lastCleanup_.insert(name, now);
            clean = true;
        }
    }
    // The folder walk runs outside the mutex, so writes of other files do not wait for it.
    if (clean) removeStaleTemporaries(name);
    return {};
}

PlatformError PosixFileStore::setAside(const QString& path, const QString& aside, bool replace) {
    return TrustedFile::setAside(path, aside, trust_, replace);
}

PlatformError PosixFileStore::append(const QString& path, const QByteArray& data, int mode) {
    TrustedFile file;
    if (PlatformError e = TrustedFile::openForAppending(path, trust_, mode, &file); !e.ok())
        return e;
    // errno is read right after the failed write, and a success maps 0 to the ok result.
    const int err = writeFully(file.fd(), data.constData(), data.size()) ? 0 : errno;
    return fileErrorFromErrno(err);
}

bool PosixFileStore::canReplace(const QString& path) {
    const QFileInfo info(path);
    // access() answers for the real user, which is the one the setup program acts for; a
    // read-only file system is refused for every user, root included.
    if (::access(nativePath(info.absolutePath()).constData(), W_OK | X_OK) != 0) return false;
    const QByteArray file = nativePath(info.absoluteFilePath());
    // A file that does not exist yet counts as replaceable once the folder allows it; an existing
    // file must be readable and writable.
    return ::access(file.constData(), F_OK) != 0 || ::access(file.constData(), R_OK | W_OK) == 0;
}

}  // namespace torvalen::platform
