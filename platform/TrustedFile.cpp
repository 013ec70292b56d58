/*
 * Reads, appends to and replaces files only when each is a regular file with a single name and an
 * owner the given FileTrust accepts. openChecked() opens without following links or blocking and
 * then checks the open descriptor, so the file checked is the file used; the name is only examined
 * to explain a refusal. save() writes a randomly named temporary file in the same folder, syncs it
 * and renames it over the name, and setAside() renames within one folder, with or without
 * replacing. Refusals share a fixed phrase that isRefusal() recognises in an error's text.
 */
#include "platform/TrustedFile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "platform/Layout.h"

namespace torvalen::platform {

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// A user with no entry, or a lookup that fails, shows as the bare number.
QString userName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    char buf[4096];
    if (::getgrgid_r(gid, &entry, buf, sizeof buf, &found) == 0 && found && found->gr_name)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

// The first match in this order names the kind; any other non-regular mode gives "not a regular
// file".
const char* kindOf(mode_t mode) {
    return S_ISLNK(mode)                    ? "a symbolic link"
           : S_ISDIR(mode)                  ? "a folder"
           : S_ISFIFO(mode)                 ? "a FIFO"
           : S_ISSOCK(mode)                 ? "a socket"
           : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                            : "not a regular file";
}

// An interrupted write is retried; any other failure or a write of zero bytes returns false, with
// errno left for the caller.
bool writeFully(int fd, const char* data, qsizetype size) {
    // Each round writes at least one byte or ends: bounded by the data's size.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// The folder of `path` and its last component.
struct Split {
    QByteArray folder;
    QByteArray name;
};

// The absolute folder fixes a relative path against the current folder at the moment of the call.
Split split(const QString& path) {
    const QFileInfo info(path);
    return {nativePath(info.absolutePath()), nativePath(info.fileName())};
}

// A name `<name>.tmp-XXXXXX` with six random letters or digits.
QByteArray temporaryName(const QByteArray& name) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    // If getrandom delivers fewer than six bytes they come from the process id mixed with the
    // clock; a name that already exists only costs save() another attempt.
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
        const quint64 mix = quint64(::getpid()) * 2654435761u ^ quint64(::clock());
        for (int i = 0; i < 6; ++i)
            random[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    QByteArray out = name + ".tmp-";
    for (unsigned char r : random)
        out += kChars[r % (sizeof kChars - 1)];
    return out;
}

}  // namespace

QString FileTrust::owners() const {
    QStringList names;
    // Each owner set is joined with " or ", for example "the user X or the group Y"; neither gives
    // "nobody".
    if (user != kNoUser) names << QStringLiteral("the user %1").arg(userName(user));
    if (group != kNoGroup) names << QStringLiteral("the group %1").arg(groupName(group));
    return names.isEmpty() ? QStringLiteral("nobody") : names.join(QStringLiteral(" or "));
}

FileTrust FileTrust::processUser() {
    FileTrust t;
    // setfsuid with an id it refuses changes nothing and answers the current one.
    t.user = static_cast<uid_t>(::setfsuid(uid_t(-1)));
    return t;
}

FileTrust FileTrust::forLayout(const Layout& layout) {
    FileTrust t = processUser();
    // Only a packaged layout adds its group; when that group does not exist the group stays at its
    // default.
    if (layout.packaged) {
        struct group entry {};
        struct group* found = nullptr;
        char buf[4096];
        if (::getgrnam_r(packaged::kGroup, &entry, buf, sizeof buf, &found) == 0 && found)
            t.group = found->gr_gid;
    }
    return t;
}

TrustedFile::~TrustedFile() {
    close();
}

TrustedFile::TrustedFile(TrustedFile&& other) noexcept : fd_(other.fd_), st_(other.st_) {
    // The moved-from object holds -1, so its destructor closes nothing.
    other.fd_ = -1;
}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        st_ = other.st_;
        other.fd_ = -1;
    }
    return *this;
}

void TrustedFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
// Shared by refusal() and isRefusal(), so the text built and the text recognised cannot drift
// apart.
const QLatin1String kRefusalMiddle(". It is neither read nor changed; put a regular file of ");
}  // namespace

PlatformError TrustedFile::refusal(const QString& path, const QString& what,
                                   const FileTrust& trust) {
    PlatformError e{75, path + QStringLiteral(" was refused: ") + what + kRefusalMiddle +
                            trust.owners() +
                            QStringLiteral(" with no other name in its place, or remove it.")};
    e.refused = true;
    return e;
}

bool TrustedFile::isRefusal(const QString& text) {
    // Recognises a refusal from the text alone, for when only the message is at hand.
    return text.contains(QLatin1String(" was refused: ")) && text.contains(kRefusalMiddle);
}

PlatformError TrustedFile::checkStatus(const QString& path, const struct stat& st,
                                       const FileTrust& trust, qint64 maxSize) {
    // The checks run in this order and the first that fails names the refusal; a negative maxSize
    // sets no size limit.
    if (!S_ISREG(st.st_mode))
        return refusal(path, QStringLiteral("it is %1").arg(QLatin1String(kindOf(st.st_mode))),
                       trust);
    // More than one link means the same file is reachable, and changeable, under another name.
    if (st.st_nlink > 1) {
        return refusal(path,
                       QStringLiteral("it has %1 hard links (names of the same file elsewhere)")
                           .arg(st.st_nlink),
                       trust);
    }
    if (!trust.trusts(st)) {
        return refusal(path,
                       QStringLiteral("it belongs to the user %1 and the group %2")
                           .arg(userName(st.st_uid), groupName(st.st_gid)),
                       trust);
    }
    if (maxSize >= 0 && st.st_size > maxSize)
        return refusal(path, QStringLiteral("it is larger than %1 bytes").arg(maxSize), trust);
    return {};
}

PlatformError TrustedFile::checkName(const QString& path, const FileTrust& trust) {
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) != 0)
        return errno == ENOENT ? PlatformError() : fileErrorFromErrno(errno);
    return checkStatus(path, st, trust);
}

namespace {

// Opens with the checks; `flags` add to O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC.
PlatformError openChecked(const QString& path, int flags, int mode, const FileTrust& trust,
                          qint64 maxSize, int* fdOut, struct stat* stOut) {
    const QByteArray native = nativePath(path);
    const int fd =
        ::open(native.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        struct stat named {};
        // ELOOP: a link under the name; ENXIO: a FIFO without a reader, opened for writing.
        if ((err == ELOOP || err == ENXIO || err == EISDIR) &&
            ::lstat(native.constData(), &named) == 0) {
            return TrustedFile::checkStatus(path, named, trust, maxSize);
        }
        return fileErrorFromErrno(err);
    }
    // The status comes from the open descriptor, so the checks apply to the very file that will be
    // read or written.
    if (::fstat(fd, stOut) != 0) {
        const int err = errno;
        ::close(fd);
        return fileErrorFromErrno(err);
    }
    if (PlatformError e = TrustedFile::checkStatus(path, *stOut, trust, maxSize); !e.ok()) {
        ::close(fd);
        return e;
    }
    *fdOut = fd;
    return {};
}

}  // namespace

PlatformError TrustedFile::openForReading(const QString& path, const FileTrust& trust,
                                          qint64 maxSize, TrustedFile* out) {
    // Closed first, so after a failure out holds no descriptor.
    out->close();
    return openChecked(path, O_RDONLY, 0, trust, maxSize, &out->fd_, &out->st_);
}

PlatformError TrustedFile::openForAppending(const QString& path, const FileTrust& trust, int mode,
                                            TrustedFile* out) {
    out->close();
    // Appending sets no size limit; a file created here gets `mode` as narrowed by the creation
    // mask.
    return openChecked(path, O_WRONLY | O_APPEND | O_CREAT, mode, trust, -1, &out->fd_, &out->st_);
}

PlatformError TrustedFile::read(const QString& path, const FileTrust& trust, qint64 maxSize,
                                QByteArray* out) {
    out->clear();
    TrustedFile file;
    if (PlatformError e = openForReading(path, trust, maxSize, &file); !e.ok()) return e;
    // The size at opening only presets the buffer; reading goes on to the end of the file.
    const qint64 expected = file.status().st_size;
    out->reserve(static_cast<qsizetype>(expected));
    char buf[65536];
    // The file may grow while it is read: never past the bound (plus one byte to see it).
    for (;;) {
        const ssize_t n = ::read(file.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            out->clear();
            return fileErrorFromErrno(err);
        }
        if (n == 0) break;
        out->append(buf, n);
        // With maxSize 100, the read that brings the total to 101 bytes or more ends in a refusal
        // and an empty out.
        if (maxSize >= 0 && out->size() > maxSize) {
            out->clear();
            return refusal(path, QStringLiteral("it is larger than %1 bytes").arg(maxSize), trust);
        }
    }
    return {};
}

PlatformError TrustedFile::save(const QString& path, const QByteArray& data, int mode,
                                const FileTrust& trust) {
    // The name is checked first, so a foreign file, link or folder under it is refused, while a
    // missing name is accepted.
    if (PlatformError e = checkName(path, trust); !e.ok()) return e;
    const Split s = split(path);
    // One folder descriptor serves for creating, renaming, removing and syncing, so all act in the
    // same folder even if its path changes meanwhile.
    const int dfd = ::open(s.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fileErrorFromErrno(errno);
    QByteArray tmp;
    int fd = -1;
    int err = 0;
    // At most five names are tried; only EEXIST tries another, any other error stops at once.
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        tmp = temporaryName(s.name);
        fd = ::openat(dfd, tmp.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(mode & 0777));
        if (fd < 0) {
            err = errno;
            if (err != EEXIST) break;
            continue;
        }
        // Locked while it exists, so that the clean-up of other writers leaves it alone; one
        // that was removed before the lock was taken is given up for a fresh one.
        struct stat st {};
        // A link count of 0 means the file was already removed.
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            fd = -1;
            err = EAGAIN;
        }
    }
    if (fd < 0) {
        ::close(dfd);
        return fileErrorFromErrno(err != 0 ? err : EAGAIN);
    }
    err = 0;
    // The creation mask may have taken bits away; the file gets exactly `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 ||
        !writeFully(fd, data.constData(), data.size()) || ::fsync(fd) != 0) {
        err = errno != 0 ? errno : EIO;
    }
    // rename() replaces whatever is under the name now, a link included, never its target.
    if (err == 0 && ::renameat(dfd, tmp.constData(), dfd, s.name.constData()) != 0) err = errno;
    // On any failure the temporary file is removed and the file under the name is left untouched.
    if (err != 0) ::unlinkat(dfd, tmp.constData(), 0);
    // A failed close counts only when nothing failed before it.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) ::fsync(dfd);  // the rename itself made durable
    ::close(dfd);
    return fileErrorFromErrno(err);
}

PlatformError TrustedFile::setAside(const QString& path, const QString& aside,
                                    const FileTrust& trust, bool replace) {
    // Only the source name is checked; when it is missing the rename below reports ENOENT.
    if (PlatformError e = checkName(path, trust); !e.ok()) return e;
    const Split from = split(path);
    const Split to = split(aside);
    // Both names must lie in one folder because both renames use the same folder descriptor;
    // otherwise EXDEV.
    if (from.folder != to.folder) return fileErrorFromErrno(EXDEV);
    const int dfd = ::open(from.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fileErrorFromErrno(errno);
    int err = 0;
    // replace: an existing file under the new name is replaced. Otherwise RENAME_NOREPLACE makes
    // an existing name fail with EEXIST.
    if (replace) {
        if (::renameat(dfd, from.name.constData(), dfd, to.name.constData()) != 0) err = errno;
    } else if (::renameat2(dfd, from.name.constData(), dfd, to.name.constData(),
                           RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL) {
            // A file system without that flag: a hard link refuses an existing name too.
            err =
                ::linkat(dfd, from.name.constData(), dfd, to.name.constData(), 0) == 0 ? 0 : errno;
            // Once the new name exists the old one is removed, leaving the file only under the new
            // name.
            if (err == 0) ::unlinkat(dfd, from.name.constData(), 0);
        }
    }
    // The folder is synced so the rename itself is durable.
    if (err == 0) ::fsync(dfd);
    ::close(dfd);
    return fileErrorFromErrno(err);
}

}  // namespace torvalen::platform
