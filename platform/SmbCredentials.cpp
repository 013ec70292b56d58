/*
 * Reads a credentials file in the mount.cifs style and parses it into an SmbCredentials account.
 * load opens the file through TrustedFile, with this process's user and optionally a named group
 * as the trusted owners. It then refuses the file if its mode lets others, or any group but the
 * trusted one, read it. Only after that does it read at most kMaxFileSize bytes and hand them to
 * parse. The Refused, Unreadable and Untrusted outcomes fill `detail`, and also `state`, a
 * fingerprint from fileState that changes whenever the file does.
 */
#include "platform/SmbCredentials.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "platform/TrustedFile.h"

namespace torvalen::platform {

namespace {

bool startsWithNoCase(const QByteArray& line, const char* prefix) {
    // Compares only the first strlen(prefix) bytes, lower-cased, so the prefix must be given in
    // lower case: "Username" matches "user", and a line shorter than the prefix never matches.
    return line.left(static_cast<qsizetype>(std::strlen(prefix))).toLower() == prefix;
}

QByteArray fileState(const struct stat& st) {
    // The fingerprint is device, inode, octal mode (file type bits included), owner and
    // modification time with nanoseconds, so replacing, re-owning, changing the mode of or
    // rewriting the file gives a different string.
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ':' +
           QByteArray::number(st.st_mode, 8) + ':' + QByteArray::number(st.st_uid) + ':' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec));
}

// Upper bound on the file's size; reading stops once more than this has arrived.
constexpr qsizetype kMaxFileSize = 64 * 1024;

// The id of the group `name`; FileTrust::kNoGroup when the system does not know it.
gid_t groupId(const QByteArray& name) {
    struct group entry {};
    struct group* found = nullptr;
    // Any failing call gives kNoGroup, including one whose entry does not fit this buffer; then
    // only the owner may read the file.
    char buf[4096];
    return ::getgrnam_r(name.constData(), &entry, buf, sizeof buf, &found) == 0 && found
               ? found->gr_gid
               : FileTrust::kNoGroup;
}

}  // namespace

SmbCredentials SmbCredentials::parse(const QByteArray& text) {
    SmbCredentials c;
    const QList<QByteArray> lines = text.split('\n');
    for (QByteArray line : lines) {
        // Accepts CRLF line ends. A later line with the same name overwrites an earlier one.
        if (line.endsWith('\r')) line.chop(1);
        qsizetype start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        line = line.mid(start);
        const qsizetype eq = line.indexOf('=');
        // Lines without '=' are skipped entirely, whatever their name.
        if (eq < 0) continue;
        // The value keeps everything after the first '=', trailing blanks and further '='
        // included.
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (startsWithNoCase(line, "user"))
            c.user = value;
        else if (startsWithNoCase(line, "pass"))
            c.password = value;
        else if (startsWithNoCase(line, "dom"))
            c.domain = value;
    }
    return c;
}

SmbCredentials::Load SmbCredentials::load(const QString& path, SmbCredentials* out, QString* detail,
                                          QByteArray* state, const QByteArray& sharedGroup) {
    *out = {};
    detail->clear();
    state->clear();
    const QByteArray native = QFile::encodeName(path);
    FileTrust trust = FileTrust::processUser();
    // The group is passed to TrustedFile and also decides below whether group read permission is
    // allowed; an unknown group name leaves it kNoGroup.
    if (!sharedGroup.isEmpty()) trust.group = groupId(sharedGroup);
    TrustedFile file;
    const PlatformError e = TrustedFile::openForReading(path, trust, kMaxFileSize, &file);
    if (!e.ok()) {
        // Returns before `detail` and `state` are set, so a missing file leaves both cleared.
        if (e.code == 53) return Load::Missing;
        *detail = e.message;
        struct stat st {};
        *state = ::lstat(native.constData(), &st) == 0 ? fileState(st)
                                                       : QByteArray("error:") + e.message.toUtf8();
        return e.refused ? Load::Untrusted : Load::Unreadable;
    }
    const struct stat& st = file.status();
    // From here this function owns the descriptor and must close it on every return.
    const int fd = file.release();
    *state = fileState(st);
    const bool groupMayRead = trust.group != FileTrust::kNoGroup && st.st_gid == trust.group;
    // Mode 0640 whose group is the trusted group passes; 0640 with another group, or 0604, is
    // refused with detail "mode 0640" or "mode 0604".
    if ((st.st_mode & S_IROTH) || ((st.st_mode & S_IRGRP) && !groupMayRead)) {
        ::close(fd);
        *detail = QStringLiteral("mode %1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return Load::Refused;
    }
    QByteArray text;
    char buf[4096];
    // At most 64 reads of 4096 bytes, retries after EINTR included. The loop stops once the text
    // exceeds kMaxFileSize, so a file of exactly 65536 bytes is read to its end and accepted,
    // while one more byte makes it Unreadable.
    for (int reads = 0; reads < 64 && text.size() <= kMaxFileSize; ++reads) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            *detail = QString::fromLocal8Bit(std::strerror(err));
            return Load::Unreadable;
        }
        if (n == 0) break;
        text.append(buf, n);
    }
    ::close(fd);
    if (text.size() > kMaxFileSize) {
        *detail = QStringLiteral("larger than %1 bytes").arg(kMaxFileSize);
        return Load::Unreadable;
    }
    *out = parse(text);
    // Overwrites the raw bytes, which hold the password, before the buffer is freed.
    text.fill('\0');
    return Load::Loaded;
}

}  // namespace torvalen::platform
