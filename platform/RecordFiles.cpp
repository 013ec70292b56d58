/*
 * Record folders and record files over POSIX descriptors. openRecordFolder opens the folder,
 * creating it if asked, as one directory descriptor and refuses folders that others can write.
 * PosixRecordFolder resolves every name relative to that descriptor with openat, unlinkat and
 * renameat, so changes to the path above it do not change which folder is used. Its open checks
 * each file through the opened descriptor before handing it to PosixRecordFile, which reads and
 * writes at absolute offsets with pread and pwrite. create writes under a temporary name and
 * renames it into place.
 */
#include "platform/RecordFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace torvalen::platform {

namespace {

class PosixRecordFile : public RecordFile {
public:
    // The size is taken from fstat once at open and never read again.
    PosixRecordFile(int fd, qint64 size) : fd_(fd), size_(size) {}
    ~PosixRecordFile() override { ::close(fd_); }
    qint64 size() const override { return size_; }
    // Short reads are continued and EINTR retried; end of file or an error returns false, so the
    // caller gets all n bytes or false.
    bool read(qint64 offset, char* data, qint64 n) override {
        qint64 done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd_, data + done, size_t(n - done), off_t(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += r;
        }
        return true;
    }
    // One pwrite per record; a partial write is not continued, which keeps each record either old
    // or whole.
    PlatformError write(qint64 offset, const char* data, qint64 n) override {
        for (;;) {
            const ssize_t r = ::pwrite(fd_, data, size_t(n), off_t(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fileErrorFromErrno(errno);
            // A short write of a record on a file whose blocks exist already does not happen;
            // report it as the full disk it would be.
            if (r != n) return fileErrorFromErrno(ENOSPC);
            return {};
        }
    }

private:
    int fd_;
    qint64 size_;
};

class PosixRecordFolder : public RecordFolder {
public:
    PosixRecordFolder(int dirFd, const QString& path, uid_t owner)
        : dir_(dirFd), path_(path), owner_(owner) {}
    ~PosixRecordFolder() override { ::close(dir_); }
    QString path() const override { return path_; }

    std::unique_ptr<RecordFile> open(const QString& name, bool write, Refusal* why,
                                     PlatformError* error) override {
        *why = Refusal::None;
        const int fd =
            ::openat(dir_, QFile::encodeName(name).constData(),
                     (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *why = errno == ENOENT  ? Refusal::Missing
                   : errno == ELOOP ? Refusal::NotTrusted
                                    : Refusal::Failed;
            *error = fileErrorFromErrno(errno);
            return nullptr;
        }
        struct stat st {};
        // The checks run on the opened descriptor, so the name cannot be swapped between check and
        // use; a link count other than one refuses hard links.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_uid != owner_ || (write && st.st_uid != ::geteuid())) {
            *why = Refusal::NotTrusted;
            *error = S_ISREG(st.st_mode) ? fileErrorFromErrno(EPERM) : notRegularFile(st.st_mode);
            ::close(fd);
            return nullptr;
        }
        // Opened without blocking (a FIFO put in its place cannot hold the open); reads and
        // writes of a regular file block as usual.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::make_unique<PosixRecordFile>(fd, qint64(st.st_size));
    }

    PlatformError create(const QString& name, const QByteArray& initial, int mode) override {
        const QByteArray target = QFile::encodeName(name);
        // A leftover temporary file is removed first, and O_EXCL then guarantees a fresh file
        // rather than one someone placed there.
        const QByteArray temp = target + ".new";
        ::unlinkat(dir_, temp.constData(), 0);
        const int fd = ::openat(dir_, temp.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
        if (fd < 0) return fileErrorFromErrno(errno);
        ::fchmod(fd, mode_t(mode));  // whatever the creation mask took away
        qint64 done = 0;
        int err = 0;
        while (done < initial.size()) {
            const ssize_t r =
                ::write(fd, initial.constData() + done, size_t(initial.size() - done));
            if (r < 0 && errno == EINTR) continue;
            // A write returning 0 is treated as a full disk.
            if (r <= 0) {
                err = r < 0 ? errno : ENOSPC;
                break;
            }
            done += r;
        }
        // Close can report a delayed write error; it counts only when no earlier error was
        // recorded.
        if (::close(fd) != 0 && err == 0) err = errno;
        // The rename happens only after all bytes were written and closed; on any error the
        // temporary file goes and the target stays untouched.
        if (err == 0 && ::renameat(dir_, temp.constData(), dir_, target.constData()) != 0)
            err = errno;
        if (err != 0) {
            ::unlinkat(dir_, temp.constData(), 0);
            return fileErrorFromErrno(err);
        }
        return {};
    }

    QList<Entry> list(const QString& suffix) override {
        QList<Entry> out;
        // closedir closes its descriptor, so a duplicate is used; the duplicate shares dir_'s
        // position, which rewinddir resets after an earlier listing.
        const int fd = ::dup(dir_);
        if (fd < 0) return out;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return out;
        }
        ::rewinddir(d);
        const QByteArray end = QFile::encodeName(suffix);
        while (const dirent* e = ::readdir(d)) {
            const QByteArray n(e->d_name);
            if (!n.endsWith(end)) continue;
            struct stat st {};
            // Entries removed between readdir and fstatat are skipped; a link reports its own
            // time.
            if (::fstatat(dir_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            out.append({QFile::decodeName(n), qint64(st.st_mtim.tv_sec)});
        }
        ::closedir(d);
        return out;
    }

    bool remove(const QString& name) override {
        return ::unlinkat(dir_, QFile::encodeName(name).constData(), 0) == 0;
    }

    PlatformError setAside(const QString& name) override {
        const QByteArray from = QFile::encodeName(name);
        // rename replaces an existing ".corrupt" file in one step.
        if (::renameat(dir_, from.constData(), dir_, (from + ".corrupt").constData()) != 0)
            return fileErrorFromErrno(errno);
        return {};
    }

private:
    int dir_;
    QString path_;
    uid_t owner_;
};

}  // namespace

std::unique_ptr<RecordFolder> openRecordFolder(const QString& path, bool create, int mode,
                                               PlatformError* error) {
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted, so an existing folder is opened like a new one.
    if (create && ::mkdir(native.constData(), mode_t(mode)) != 0 && errno != EEXIST) {
        *error = fileErrorFromErrno(errno);
        return nullptr;
    }
    // O_NOFOLLOW refuses a symbolic link as the folder itself.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = fileErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st {};
    // Others may not put files into it: a folder that anyone but its owner (and the group of a
    // packaged installation) can write to is not the program's.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0 ||
        (create && st.st_uid != ::geteuid())) {
        *error = fileErrorFromErrno(EPERM);
        ::close(fd);
        return nullptr;
    }
    // The owner found here is the owner every file opened in the folder must have.
    return std::make_unique<PosixRecordFolder>(fd, path, st.st_uid);
}

}  // namespace torvalen::platform
