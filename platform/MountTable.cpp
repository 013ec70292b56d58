/*
 * Reads /proc/self/mountinfo into MountInfo records, and offers the same file as a descriptor for
 * change reports. parseMountInfo splits each line at blanks and finds the "-" separator after the
 * six fixed fields. It then converts the numeric fields and decodes the kernel's octal escapes in
 * the path fields. LinuxMountTable::read reads the whole proc file into a growing buffer and hands
 * it to parseMountInfo. changeDescriptor keeps a second descriptor of that file open until the
 * table is destroyed.
 */
#include "platform/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RawText.h"

namespace torvalen::platform {

namespace {

// Each read opens this file anew; changeDescriptor opens it once more and keeps it.
constexpr char kMountInfo[] = "/proc/self/mountinfo";

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// A field with the kernel's octal escapes (\ooo) decoded.
QString unescaped(QByteArrayView field) {
    // A backslash followed by three octal digits becomes the one byte they give: "\040" is
    // (0<<6)|(4<<3)|0 = 32, a blank. Any other byte, a lone backslash included, is copied as it
    // stands.
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            bytes += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                          (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        bytes += c;
    }
    return textFromBytes(bytes);
}

// Takes decimal digits only, with no sign and no blanks. At most ten digits are allowed, so the
// sum cannot overflow quint64. A larger value such as "4294967296" is refused, and `out` is
// written only on success.
bool toNumber(QByteArrayView text, quint32* out) {
    if (text.isEmpty() || text.size() > 10) return false;
    quint64 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + quint64(c - '0');
    }
    if (n > 0xffffffffu) return false;
    *out = quint32(n);
    return true;
}

}  // namespace

bool MountInfo::fileSystemReadOnly() const {
    // Only a whole "ro" option counts: neither "rw" nor "errors=remount-ro" does.
    for (const QStringView option : QStringView(superOptions).split(QLatin1Char(','))) {
        if (option == QLatin1String("ro")) return true;
    }
    return false;
}

QList<MountInfo> parseMountInfo(const QByteArray& text) {
    QList<MountInfo> mounts;
    qsizetype at = 0;
    QList<QByteArrayView> fields;
    while (at < text.size()) {
        // A last line without '\n' is still read. Runs of blanks separate fields, so an empty line
        // gives no fields and is skipped by the dash test.
        qsizetype end = text.indexOf('\n', at);
        if (end < 0) end = text.size();
        const QByteArrayView line(text.constData() + at, end - at);
        at = end + 1;
        fields.clear();
        for (qsizetype i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            const qsizetype start = i;
            while (i < line.size() && line[i] != ' ')
                ++i;
            if (i > start) fields.append(line.sliced(start, i - start));
        }
        // id parent major:minor root point options [optional...] - type source super
        qsizetype dash = -1;
        // The search starts past the six fixed fields, so any number of optional fields ("shared:1
        // master:2") may come before the "-".
        for (qsizetype i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                dash = i;
                break;
            }
        }
        // A mount needs a type and a source after the "-"; super options may be missing and then
        // stay empty. In "36 35 98:0 / /mnt rw master:1 - ext3 /dev/root rw", dash is 7, the type
        // is fields[8] and the source is fields[9].
        if (dash < 0 || fields.size() < dash + 3) continue;
        MountInfo m;
        quint32 id = 0, parent = 0;
        const qsizetype colon = fields[2].indexOf(':');
        // An unreadable number, or a device field without ':', drops the whole line rather than
        // giving a record with zeros.
        if (!toNumber(fields[0], &id) || !toNumber(fields[1], &parent) || colon < 0 ||
            !toNumber(fields[2].first(colon), &m.major) ||
            !toNumber(fields[2].sliced(colon + 1), &m.minor))
            continue;
        m.id = int(id);
        m.parentId = int(parent);
        m.root = unescaped(fields[3]);
        m.mountPoint = unescaped(fields[4]);
        m.mountOptions = QString::fromLatin1(fields[5]);
        m.type = unescaped(fields[dash + 1]);
        m.source = unescaped(fields[dash + 2]);
        m.superOptions = fields.size() > dash + 3 ? unescaped(fields[dash + 3]) : QString();
        mounts.append(std::move(m));
    }
    return mounts;
}

LinuxMountTable::~LinuxMountTable() {
    if (watchFd_ >= 0) ::close(watchFd_);
}

PlatformError LinuxMountTable::read(QList<MountInfo>* out) {
    // A file of the proc file system: no size beforehand, read until the end.
    const int fd = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileErrorFromErrno(errno);
    QByteArray text;
    qsizetype used = 0;
    text.resize(64 * 1024);
    for (;;) {
        // The buffer starts at 64 KiB and doubles whenever less than 16 KiB is free, so each
        // read() has at least 16 KiB of room. The table's size is only known at end of file.
        if (text.size() - used < 16 * 1024) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + used, size_t(text.size() - used));
        if (n < 0) {
            // A read interrupted by a signal is retried; any other failure closes the file and
            // reports its errno.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fileErrorFromErrno(err);
        }
        if (n == 0) break;
        used += n;
    }
    ::close(fd);
    text.truncate(used);
    *out = parseMountInfo(text);
    return PlatformError::none();
}

int LinuxMountTable::changeDescriptor() {
    // A failed open is not remembered: -1 is returned and the next call tries again.
    if (watchFd_ < 0) watchFd_ = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
    return watchFd_;
}

}  // namespace torvalen::platform
