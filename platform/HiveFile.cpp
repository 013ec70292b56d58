/*
 * Keeps the registry keys and values under HKEY_LOCAL_MACHINE in a text file of regedit syntax:
 * parse turns the file's UTF-8 text into ordered keys with their values and comments, and
 * serialize writes them back. Reads go through inspect and writes through mutate, both under the
 * object's mutex; mutate also holds the lock on "<hive>.lock" and replaces the whole file
 * atomically. loadLocked caches the last parse by the file's identity and reports an unusable file
 * once through onProblem_, outside the mutex. createKey, setValue and deleteKey check first
 * through openKey or queryValue, so writes that change nothing never lock or rewrite the file.
 */
#include "platform/HiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringConverter>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace torvalen::platform {

namespace {

const QLatin1String kRootName("HKEY_LOCAL_MACHINE");

// Only outer backslashes go, so `\A\B\` becomes `A\B`, while doubled backslashes inside the path
// stay.
QString normalizePath(const QString& path) {
    QString p = path;
    while (p.startsWith(QLatin1Char('\\')))
        p.remove(0, 1);
    while (p.endsWith(QLatin1Char('\\')))
        p.chop(1);
    return p;
}

// Key paths and value names match without regard to case.
bool samePath(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool samePath(QStringView a, QLatin1String b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// True for any descendant, not only children: under "A", "A\B\C" counts and "AB" does not. Every
// non-empty path lies under the empty parent, which is the root.
bool isUnder(const QString& path, const QString& parent) {
    if (parent.isEmpty()) return !path.isEmpty();
    return path.size() > parent.size() && path.at(parent.size()) == QLatin1Char('\\') &&
           samePath(path.left(parent.size()), parent);
}

// Linear scan that returns -1 when no key matches.
qsizetype findKey(const HiveFile::Contents& c, const QString& path) {
    for (qsizetype i = 0; i < c.keys.size(); ++i) {
        if (samePath(c.keys[i].path, path)) return i;
    }
    return -1;
}

qsizetype findValue(const HiveFile::Key& k, const QString& name) {
    for (qsizetype i = 0; i < k.values.size(); ++i) {
        if (samePath(k.values[i].name, name)) return i;
    }
    return -1;
}

// Escapes only backslash and double quote, the two escapes parseQuoted accepts, so quoted text
// reads back unchanged.
QString quoted(const QString& s) {
    QString out = QStringLiteral("\"");
    for (const QChar ch : s) {
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('"')) out += QLatin1Char('\\');
        out += ch;
    }
    out += QLatin1Char('"');
    return out;
}

// A REG_SZ can be written as "text" when its bytes are UTF-8 without NULs or line breaks.
bool plainString(const QByteArray& data) {
    if (data.contains('\0') || data.contains('\n') || data.contains('\r')) return false;
    // Only hasError matters here; the decoded text is discarded.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString s = decoder(data);
    return !decoder.hasError();
}

// Parses a quoted string starting at `pos` (which holds the opening quote). On success
// `pos` is moved past the closing quote.
bool parseQuoted(QStringView line, qsizetype& pos, QString* out) {
    if (pos >= line.size() || line.at(pos) != QLatin1Char('"')) return false;
    ++pos;
    out->clear();
    while (pos < line.size()) {
        const QChar ch = line.at(pos++);
        if (ch == QLatin1Char('"')) return true;
        if (ch == QLatin1Char('\\')) {
            if (pos >= line.size()) return false;
            const QChar next = line.at(pos++);
            // Any backslash other than these two escapes makes the string invalid, and so does a
            // missing closing quote, which is the false at the end.
            if (next != QLatin1Char('\\') && next != QLatin1Char('"')) return false;
            out->append(next);
        } else {
            out->append(ch);
        }
    }
    return false;
}

// Takes comma-separated hex bytes of one or two digits, with spaces allowed around each; empty
// text gives no bytes. "0a, ff" gives two bytes, while "100" or an empty part between commas
// fails.
bool parseHexBytes(QStringView text, QByteArray* out) {
    out->clear();
    const QStringView t = text.trimmed();
    if (t.isEmpty()) return true;
    out->reserve(t.size() / 3 + 1);
    for (const QStringView part : t.split(QLatin1Char(','))) {
        bool ok = false;
        const QStringView p = part.trimmed();
        const uint v = p.toUInt(&ok, 16);
        if (!ok || p.size() > 2 || v > 0xff) return false;
        out->append(static_cast<char>(v));
    }
    return true;
}

}  // namespace

HiveFile::HiveFile(FileStore& files, QString path, std::function<void(const QString&)> onProblem)
    : files_(files), path_(std::move(path)), onProblem_(std::move(onProblem)) {}

HiveFile::~HiveFile() = default;

// Stops at the first bad line with "line N: reason" in `error`. Comments seen before a key or
// value line attach to it, and those after the last line become `trailing`.
bool HiveFile::parse(const QByteArray& text, Contents* out, QString* error) {
    *out = Contents();
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString all = decoder(text);  // a byte order mark at the start of the file is dropped
    if (decoder.hasError()) {
        *error = QStringLiteral("the file is not UTF-8 text");
        return false;
    }
    // Lines are looked at in place; keys are found by folded path, and the values of a key by
    // name, through a hash once the key holds many: each line is placed in constant time.
    const qsizetype total = all.size();
    qsizetype at = 0;
    // Returns the line at `at` without its newline and trailing CRs, then moves `at` past the
    // newline. After the last line `at` is total + 1, which ends the loop, so a text ending in a
    // newline yields one final empty line.
    auto nextLine = [&]() {
        qsizetype end = all.indexOf(QLatin1Char('\n'), at);
        if (end < 0) end = total;
        QStringView l = QStringView(all).mid(at, end - at);
        at = end + 1;
        while (l.endsWith(QLatin1Char('\r')))
            l.chop(1);
        return l;
    };
    QHash<QString, qsizetype> keyIndex;
    // One slot per '[' in the text bounds the number of keys.
    keyIndex.reserve(all.count(QLatin1Char('[')));
    // Below 16 values a key's values are searched linearly. From then on they get a hash of folded
    // names in valueIndex, built the first time it is needed.
    constexpr qsizetype kIndexFrom = 16;
    QHash<qsizetype, QHash<QString, qsizetype>> valueIndex;  // for keys of many values
    QStringList comments;
    qsizetype current = -1;
    qsizetype lineNo = 0;
    QString joined;
    while (at <= total) {
        QStringView line = nextLine();
        ++lineNo;
        // Lines of hex data may continue on the next line after a trailing backslash.
        if (line.endsWith(QLatin1Char('\\')) && line.contains(QLatin1String("=hex")) &&
            !line.trimmed().startsWith(QLatin1Char(';'))) {
            joined = line.toString();
            while (joined.endsWith(QLatin1Char('\\')) && at <= total) {
                joined.chop(1);
                joined += nextLine().trimmed();
            }
            line = joined;
        }
        const QStringView trimmed = line.trimmed();
        auto fail = [&](const QString& why) {
            *error = QStringLiteral("line %1: %2").arg(lineNo).arg(why);
            return false;
        };
        if (trimmed.isEmpty()) {
            // A blank line after comments stays with them (several count as one).
            if (!comments.isEmpty() && !comments.last().isEmpty()) comments << QString();
            continue;
        }
        if (trimmed.startsWith(QLatin1Char(';'))) {
            comments << line.toString();
            continue;
        }
        // A regedit header counts only on the first line; anywhere else it fails as a value line.
        if (lineNo == 1 && (trimmed == QLatin1String("Windows Registry Editor Version 5.00") ||
                            trimmed == QLatin1String("REGEDIT4"))) {
            out->header = trimmed.toString();
            continue;
        }
        if (trimmed.startsWith(QLatin1Char('['))) {
            if (!trimmed.endsWith(QLatin1Char(']')))
                return fail(QStringLiteral("unclosed key name"));
            const QStringView name = trimmed.mid(1, trimmed.size() - 2);
            QString rel;
            // The bracketed name must be the root itself, stored as the empty path, or the root
            // followed by a backslash. The rest is stored as written, outer backslashes removed.
            if (samePath(name, kRootName)) {
                rel.clear();
            } else if (name.size() > kRootName.size() &&
                       name.at(kRootName.size()) == QLatin1Char('\\') &&
                       samePath(name.left(kRootName.size()), kRootName)) {
                rel = normalizePath(name.mid(kRootName.size() + 1).toString());
            } else {
                return fail(QStringLiteral("key outside HKEY_LOCAL_MACHINE"));
            }
            const QString folded = rel.toCaseFolded();
            const auto found = keyIndex.constFind(folded);
            // A key repeated later in the file merges into the first occurrence: its comments are
            // added there, and the values that follow go to that key in its original position.
            if (found != keyIndex.constEnd()) {
                current = *found;
                out->keys[current].comments += comments;
            } else {
                out->keys.append(Key{rel, {}, comments});
                current = out->keys.size() - 1;
                keyIndex.insert(folded, current);
            }
            comments.clear();
            continue;
        }
        if (current < 0) return fail(QStringLiteral("value outside of any key"));
        Value v;
        qsizetype pos = 0;
        // @ names the default value, which is stored with an empty name.
        if (trimmed.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else if (!parseQuoted(trimmed, pos, &v.name)) {
            return fail(QStringLiteral("bad value name"));
        }
        if (pos >= trimmed.size() || trimmed.at(pos) != QLatin1Char('='))
            return fail(QStringLiteral("missing '='"));
        const QStringView data = trimmed.mid(pos + 1);
        if (data.startsWith(QLatin1Char('"'))) {
            qsizetype p = 0;
            QString s;
            if (!parseQuoted(data, p, &s) || p != data.size())
                return fail(QStringLiteral("bad string value"));
            // A quoted string becomes a REG_SZ holding its UTF-8 bytes, and nothing may follow the
            // closing quote.
            v.value = {kRegSz, s.toUtf8()};
        } else if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            // Exactly eight hex digits are required, stored little-endian: dword:00000102 gives
            // the bytes 02 01 00 00.
            const QStringView hex = data.mid(6);
            bool ok = false;
            const uint n = hex.toUInt(&ok, 16);
            if (!ok || hex.size() != 8) return fail(QStringLiteral("bad dword value"));
            QByteArray bytes(4, '\0');
            for (int b = 0; b < 4; ++b)
                bytes[b] = static_cast<char>((n >> (8 * b)) & 0xff);
            v.value = {kRegDword, bytes};
        } else if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
            // "hex:" alone gives kRegBinary; "hex(N):" takes N, read in hex, as the type.
            quint32 type = kRegBinary;
            qsizetype colon = data.indexOf(QLatin1Char(':'));
            if (colon < 0) return fail(QStringLiteral("bad hex value"));
            const QStringView typeTag = data.left(colon);
            if (typeTag.size() > 3) {
                if (!typeTag.startsWith(QLatin1String("hex("), Qt::CaseInsensitive) ||
                    !typeTag.endsWith(QLatin1Char(')')))
                    return fail(QStringLiteral("bad hex type"));
                bool ok = false;
                type = typeTag.mid(4, typeTag.size() - 5).toUInt(&ok, 16);
                if (!ok) return fail(QStringLiteral("bad hex type"));
            }
            QByteArray bytes;
            if (!parseHexBytes(data.mid(colon + 1), &bytes))
                return fail(QStringLiteral("bad hex bytes"));
            v.value = {type, bytes};
        } else {
            return fail(QStringLiteral("unknown value syntax"));
        }
        // A repeated value name (case ignored) replaces the earlier value in place and adds its
        // comments there. A new name is appended and, for an indexed key, entered in the hash.
        Key& key = out->keys[current];
        qsizetype existing = -1;
        QHash<QString, qsizetype>* index = nullptr;
        if (key.values.size() < kIndexFrom) {
            existing = findValue(key, v.name);
        } else {
            index = &valueIndex[current];
            // The hash is filled from every existing value the first time the key reaches
            // kIndexFrom values.
            if (index->isEmpty()) {
                for (qsizetype n = 0; n < key.values.size(); ++n)
                    index->insert(key.values[n].name.toCaseFolded(), n);
            }
            existing = index->value(v.name.toCaseFolded(), -1);
        }
        if (existing >= 0) {
            Value& old = key.values[existing];
            old.comments += comments;
            old.value = v.value;
        } else {
            v.comments = comments;
            key.values.append(v);
            if (index) index->insert(v.name.toCaseFolded(), key.values.size() - 1);
        }
        comments.clear();
    }
    // Blank markers at the end are dropped before the comments become `trailing`.
    while (!comments.isEmpty() && comments.last().isEmpty())
        comments.removeLast();
    out->trailing = comments;
    return true;
}

namespace {

// UTF-8 to text with every character kept, a leading U+FEFF included.
QString utf8Text(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder(data);
}

// True when the header, trailing text or any key or value comment is non-empty.
bool hasComments(const HiveFile::Contents& c) {
    if (!c.header.isEmpty() || !c.trailing.isEmpty()) return true;
    for (const HiveFile::Key& k : c.keys) {
        if (!k.comments.isEmpty()) return true;
        for (const HiveFile::Value& v : k.values) {
            if (!v.comments.isEmpty()) return true;
        }
    }
    return false;
}

void appendLines(QString& text, const QStringList& lines) {
    for (const QString& l : lines) {
        text += l;
        text += QLatin1Char('\n');
    }
}

}  // namespace

// Writes keys in stored order, each value after its comments. A REG_SZ that is plain UTF-8 is
// quoted, a four-byte REG_DWORD becomes dword:, and anything else becomes hex(type): with two
// lowercase digits per byte, so each value parses back to the same type and bytes.
QByteArray HiveFile::serialize(const Contents& contents) {
    QString text;
    if (!contents.header.isEmpty()) {
        text += contents.header + QLatin1Char('\n');
    } else if (!hasComments(contents)) {
        text += QStringLiteral("; Torvalen registry hive (HKEY_LOCAL_MACHINE)\n");
    }
    // A blank line between keys; the first key follows the header or its comments directly.
    bool first = true;
    for (const Key& key : contents.keys) {
        if (!first) text += QLatin1Char('\n');
        first = false;
        appendLines(text, key.comments);
        text += QLatin1Char('[') + kRootName;
        if (!key.path.isEmpty()) text += QLatin1Char('\\') + key.path;
        text += QStringLiteral("]\n");
        for (const Value& v : key.values) {
            appendLines(text, v.comments);
            text += v.name.isEmpty() ? QStringLiteral("@") : quoted(v.name);
            text += QLatin1Char('=');
            const QByteArray& d = v.value.data;
            if (v.value.type == kRegSz && plainString(d)) {
                text += quoted(utf8Text(d));
            } else if (v.value.type == kRegDword && d.size() == 4) {
                quint32 n = 0;
                for (int b = 0; b < 4; ++b)
                    n |= quint32(quint8(d[b])) << (8 * b);
                // For example, n = 258 is written as dword:00000102.
                text += QStringLiteral("dword:%1").arg(n, 8, 16, QLatin1Char('0'));
            } else {
                text += QStringLiteral("hex(%1):").arg(v.value.type, 0, 16);
                static const char kDigits[] = "0123456789abcdef";
                for (qsizetype b = 0; b < d.size(); ++b) {
                    if (b > 0) text += QLatin1Char(',');
                    text += QLatin1Char(kDigits[quint8(d[b]) >> 4]);
                    text += QLatin1Char(kDigits[quint8(d[b]) & 0xf]);
                }
            }
            text += QLatin1Char('\n');
        }
    }
    // Trailing comments follow a blank line unless the text is still empty.
    if (!contents.trailing.isEmpty()) {
        if (!text.isEmpty()) text += QLatin1Char('\n');
        appendLines(text, contents.trailing);
    }
    return text.toUtf8();
}

namespace {

// Exclusive lock on "<hive>.lock" for the duration of one write.
class HiveLock {
public:
    // Opens or creates the lock file next to the hive, then blocks in flock until the exclusive
    // lock is granted, retrying on EINTR. The lock lasts until the destructor closes the
    // descriptor.
    HiveLock(const QString& hivePath, int mode) {
        const QByteArray lockPath = QFile::encodeName(hivePath + QStringLiteral(".lock"));
        // Never through a link, and never blocking on what is under the name.
        const int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        fd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | flags, static_cast<mode_t>(mode));
        // In a folder that cannot be written, an existing lock file still serves for reading.
        // Without one, the reason is why it could not be made, not that it is missing.
        int error = fd_ < 0 ? errno : 0;
        // ELOOP means the name is a symbolic link, so there is no second try.
        if (fd_ < 0 && error != ELOOP) {
            fd_ = ::open(lockPath.constData(), O_RDONLY | flags);
            // ENOENT from the read-only try keeps the first errno, which is why the file could not
            // be created.
            if (fd_ < 0 && errno != ENOENT) error = errno;
        }
        error_ = fd_ < 0 ? error : 0;
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

// Sets `report` only when the identity or the message differs from the last report, so a file that
// stays broken is reported once. The remembered identity also makes loadLocked skip that file
// until it changes.
void HiveFile::reportOnce(const Identity& id, const QString& message, QString* report) {
    if (id == reportedId_ && message == reportedMessage_) return;
    reportedId_ = id;
    reportedMessage_ = message;
    *report = message;
}

// Gives the cached contents when the file's identity matches, empty contents when no file exists,
// and otherwise a fresh parse. An unparsable file is reported and left in place, or, with
// movesUnparsableAside_, renamed aside so the hive starts empty. `writeLocked` tells that the
// caller already holds HiveLock.
HiveFile::LoadState HiveFile::loadLocked(Contents* out, QString* report, bool writeLocked) {
    // Bounded: a file replaced again and again by someone else gets a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QByteArray native = QFile::encodeName(path_);
        // The name itself: a link under it is never followed (the read below refuses it).
        struct stat st {};
        Identity id;
        if (::lstat(native.constData(), &st) == 0) {
            id = {static_cast<quint64>(st.st_dev),
                  static_cast<quint64>(st.st_ino),
                  static_cast<quint64>(st.st_size),
                  qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                  true};
        } else if (errno != ENOENT) {
            return LoadState::Unreadable;
        }
        if (!id.exists) {
            *out = Contents();
            cacheValid_ = false;
            return LoadState::Ok;
        }
        // The identity holds the size and the modification and change times to the nanosecond, so
        // a rewrite is noticed even when the inode stays the same.
        if (cacheValid_ && id == cachedId_) {
            *out = cached_;
            return LoadState::Ok;
        }
        // A file already found unusable and left in place is not looked at again.
        if (id == reportedId_) return LoadState::Unreadable;
        QByteArray bytes;
        const PlatformError readError = files_.readAll(path_, &bytes, kMaxFileSize);
        if (readError.refused) {
            reportOnce(id, QStringLiteral("WARNING: settings hive ") + readError.message, report);
            return LoadState::Unreadable;
        }
        if (!readError.ok()) {
            // Code 53 is FileStore's missing file: the name vanished after lstat, so the loop
            // looks again, within its three tries.
            if (readError.code == 53) continue;  // replaced in between
            reportOnce(id,
                       QStringLiteral("WARNING: settings hive %1 cannot be read (%2); settings "
                                      "are neither read nor saved")
                           .arg(path_, readError.message),
                       report);
            return LoadState::Unreadable;
        }
        QString why;
        if (parse(bytes, out, &why)) {
            cached_ = *out;
            cachedId_ = id;
            cacheValid_ = true;
            return LoadState::Ok;
        }
        if (!movesUnparsableAside_) {
            reportOnce(id,
                       QStringLiteral("WARNING: settings hive %1 cannot be parsed (%2); it is "
                                      "left as it is and the settings read as empty")
                           .arg(path_, why),
                       report);
            return LoadState::Unreadable;
        }
        // Keep the unreadable file aside, under the write lock and only while it is still the
        // file that was read, then start empty.
        std::optional<HiveLock> lock;
        // Inside mutate the lock is already held; a second flock through another descriptor of the
        // same file would wait for itself.
        if (!writeLocked) lock.emplace(path_, fileMode_);
        struct stat now {};
        if (lock && !lock->ok()) {
            // Without the lock it is not moved; the report below says why.
        } else if (::lstat(native.constData(), &now) != 0 || now.st_ino != st.st_ino ||
                   now.st_dev != st.st_dev || now.st_size != st.st_size ||
                   now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                   now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
            continue;  // someone else changed it meanwhile: read it again
        }
        // Renamed under its own name's folder: the copy keeps the original's owner and mode.
        const QString stamp =
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside;
        bool moved = false;
        PlatformError err;
        if (lock && !lock->ok()) err = fileErrorFromErrno(lock->error());
        // The copy is named after the hive with ".corrupt-", the UTC time as yyyyMMdd-HHmmss and,
        // after the first try, "-n". Code 58 (the name is taken) moves on to the next n, up to
        // 1000 names.
        for (int n = 0; n < 1000 && !moved && err.ok(); ++n) {
            aside = path_ + QStringLiteral(".corrupt-") + stamp +
                    (n == 0 ? QString() : QStringLiteral("-%1").arg(n));
            // Never replaces an earlier copy.
            const PlatformError e = files_.setAside(path_, aside, false);
            moved = e.ok();
            if (!moved && e.code != 58) err = e;
        }
        // When all 1000 names are taken, the error is reported as EEXIST.
        if (!moved && err.ok()) err = fileErrorFromErrno(EEXIST);
        if (!moved) {
            // Cannot move it: treat it as unreadable so that no write replaces it.
            reportOnce(id,
                       QStringLiteral("WARNING: settings hive %1 cannot be parsed (%2) and could "
                                      "not be moved aside (%3); settings are not saved")
                           .arg(path_, why, err.message),
                       report);
            return LoadState::Unreadable;
        }
        *report = QStringLiteral(
                      "WARNING: settings hive %1 could not be parsed (%2); it was "
                      "kept as %3 and the settings start empty")
                      .arg(path_, why, aside);
        *out = Contents();
        // The cache is dropped because the file is gone; the next load finds no file and also
        // starts empty.
        cacheValid_ = false;
        return LoadState::Ok;
    }
    // Reached only when all three tries met a file that kept changing.
    return LoadState::Unreadable;
}

// Runs `look` on the current contents under the mutex and returns its result, or `unreadable` when
// the hive cannot be loaded. Any report goes to onProblem_ after the mutex is released, so the
// callback runs without it held.
long HiveFile::inspect(const std::function<long(const Contents&)>& look, long unreadable) {
    QString report;
    long rc = unreadable;
    {
        QMutexLocker guard(&mutex_);
        Contents c;
        if (loadLocked(&c, &report, false) == LoadState::Ok) rc = look(c);
    }
    if (!report.isEmpty() && onProblem_) onProblem_(report);
    return rc;
}

// Loads under both the mutex and the file lock, lets `change` edit the copy, and writes the whole
// file only when `change` returns kRegOk. A hive that cannot be locked or loaded gives
// kRegAccessDenied; write error 61 maps to disk full, 70 to access denied, and any other to write
// fault.
long HiveFile::mutate(const std::function<long(Contents&)>& change) {
    QString report;
    long rc;
    {
        QMutexLocker guard(&mutex_);
        HiveLock lock(path_, fileMode_);
        if (!lock.ok()) return kRegAccessDenied;
        Contents c;
        if (loadLocked(&c, &report, true) != LoadState::Ok) {
            rc = kRegAccessDenied;
        } else {
            rc = change(c);
            if (rc == kRegOk) {
                const PlatformError err = files_.writeAtomically(path_, serialize(c), fileMode_);
                if (!err.ok()) {
                    rc = err.code == 61   ? kRegDiskFull
                         : err.code == 70 ? kRegAccessDenied
                                          : kRegWriteFault;
                }
                // The cache is dropped after every write attempt, so the next load reads the file
                // as it now stands.
                cacheValid_ = false;
            }
        }
    }
    if (!report.isEmpty() && onProblem_) onProblem_(report);
    return rc;
}

// Only HKEY_LOCAL_MACHINE takes writes. Every missing ancestor is added as its own key: creating
// "A\B\C" on an empty hive appends "A", "A\B" and "A\B\C" in that order.
long HiveFile::createKey(quint32 root, const QString& path) {
    if (root != kHkeyLocalMachine) return kRegAccessDenied;
    const QString p = normalizePath(path);
    {
        // Nothing to write when the key is already there.
        if (openKey(root, p) == kRegOk) return kRegOk;
    }
    return mutate([&](Contents& c) {
        const QStringList parts = p.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        QString sofar;
        for (const QString& part : parts) {
            sofar = sofar.isEmpty() ? part : sofar + QLatin1Char('\\') + part;
            if (findKey(c, sofar) < 0) c.keys.append(Key{sofar, {}, {}});
        }
        return kRegOk;
    });
}

// The empty path is the root and exists even without a key of its own; an unreadable hive gives
// kRegNotFound.
long HiveFile::openKey(quint32 root, const QString& path) {
    if (root != kHkeyLocalMachine) return kRegNotFound;
    const QString p = normalizePath(path);
    return inspect(
        [&](const Contents& c) {
            return (p.isEmpty() || findKey(c, p) >= 0) ? kRegOk : kRegNotFound;
        },
        kRegNotFound);
}

long HiveFile::setValue(quint32 root, const QString& path, const QString& name,
                        const RegistryValue& value) {
    if (root != kHkeyLocalMachine) return kRegAccessDenied;
    const QString p = normalizePath(path);
    {
        // Nothing to write when the value is there already, so a hive that cannot be written
        // (a read-only or full folder) still takes the writes that change nothing.
        RegistryValue current;
        if (queryValue(root, p, name, &current) == kRegOk && current.type == value.type &&
            current.data == value.data) {
            return kRegOk;
        }
    }
    // A missing key gives kRegNotFound, except for the root, whose key is then placed first in the
    // file.
    return mutate([&](Contents& c) {
        qsizetype k = findKey(c, p);
        if (k < 0) {
            if (!p.isEmpty()) return kRegNotFound;
            c.keys.prepend(Key{QString(), {}, {}});
            k = 0;
        }
        Key& key = c.keys[k];
        const qsizetype v = findValue(key, name);
        if (v >= 0) {
            key.values[v].value = value;
        } else {
            key.values.append(Value{name, value, {}});
        }
        return kRegOk;
    });
}

// An unreadable hive gives kRegAccessDenied here, unlike openKey's kRegNotFound.
long HiveFile::queryValue(quint32 root, const QString& path, const QString& name,
                          RegistryValue* out) {
    if (root != kHkeyLocalMachine) return kRegNotFound;
    const QString p = normalizePath(path);
    return inspect(
        [&](const Contents& c) {
            const qsizetype k = findKey(c, p);
            const qsizetype v = k >= 0 ? findValue(c.keys[k], name) : -1;
            if (v < 0) return kRegNotFound;
            *out = c.keys[k].values[v].value;
            return kRegOk;
        },
        kRegAccessDenied);
}

long HiveFile::deleteKey(quint32 root, const QString& path) {
    if (root != kHkeyLocalMachine) return kRegAccessDenied;
    const QString p = normalizePath(path);
    // The root cannot be deleted.
    if (p.isEmpty()) return kRegAccessDenied;
    if (openKey(root, p) != kRegOk) return kRegNotFound;
    return mutate([&](Contents& c) {
        const qsizetype before = c.keys.size();
        // Removes the key and all its descendants: with "A", the keys "A" and "A\B" go while "AB"
        // stays.
        c.keys.removeIf([&](const Key& k) { return samePath(k.path, p) || isUnder(k.path, p); });
        return c.keys.size() == before ? kRegNotFound : kRegOk;
    });
}

// Lists the last path parts of stored direct children in file order, and gives an empty list for
// an unreadable hive. A child present only through its descendants, such as "A\B\C" stored without
// "A\B", is not listed.
QStringList HiveFile::subKeys(quint32 root, const QString& path) {
    QStringList names;
    if (root != kHkeyLocalMachine) return names;
    const QString p = normalizePath(path);
    inspect(
        [&](const Contents& c) {
            for (const Key& k : c.keys) {
                if (!isUnder(k.path, p)) continue;
                const QString rest = p.isEmpty() ? k.path : k.path.mid(p.size() + 1);
                if (!rest.contains(QLatin1Char('\\'))) names << rest;
            }
            return kRegOk;
        },
        kRegAccessDenied);
    return names;
}

}  // namespace torvalen::platform
