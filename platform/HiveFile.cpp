#include "platform/HiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QStringConverter>
#include <cerrno>

namespace torvalen::platform {

namespace {

const QLatin1String kRootName("HKEY_LOCAL_MACHINE");

QString normalizePath(const QString& path) {
    QString p = path;
    while (p.startsWith(QLatin1Char('\\')))
        p.remove(0, 1);
    while (p.endsWith(QLatin1Char('\\')))
        p.chop(1);
    return p;
}

bool samePath(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isUnder(const QString& path, const QString& parent) {
    if (parent.isEmpty()) return !path.isEmpty();
    return path.size() > parent.size() && path.at(parent.size()) == QLatin1Char('\\') &&
           samePath(path.left(parent.size()), parent);
}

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
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString s = decoder(data);
    return !decoder.hasError();
}

// Parses a quoted string starting at `pos` (which holds the opening quote). On success
// `pos` is moved past the closing quote.
bool parseQuoted(const QString& line, qsizetype& pos, QString* out) {
    if (pos >= line.size() || line.at(pos) != QLatin1Char('"')) return false;
    ++pos;
    out->clear();
    while (pos < line.size()) {
        const QChar ch = line.at(pos++);
        if (ch == QLatin1Char('"')) return true;
        if (ch == QLatin1Char('\\')) {
            if (pos >= line.size()) return false;
            const QChar next = line.at(pos++);
            if (next != QLatin1Char('\\') && next != QLatin1Char('"')) return false;
            out->append(next);
        } else {
            out->append(ch);
        }
    }
    return false;
}

bool parseHexBytes(const QString& text, QByteArray* out) {
    out->clear();
    const QString t = text.trimmed();
    if (t.isEmpty()) return true;
    const QStringList parts = t.split(QLatin1Char(','));
    for (const QString& part : parts) {
        bool ok = false;
        const QString p = part.trimmed();
        const uint v = p.toUInt(&ok, 16);
        if (!ok || p.size() > 2 || v > 0xff) return false;
        out->append(static_cast<char>(v));
    }
    return true;
}

}  // namespace

HiveFile::HiveFile(FileStore& files, QString path, std::function<void(const QString&)> onCorrupt)
    : files_(files), path_(std::move(path)), onCorrupt_(std::move(onCorrupt)) {}

HiveFile::~HiveFile() = default;

bool HiveFile::parse(const QByteArray& text, Contents* out, QString* error) {
    out->keys.clear();
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString all = decoder(text);
    if (decoder.hasError()) {
        *error = QStringLiteral("the file is not UTF-8 text");
        return false;
    }
    if (all.startsWith(QChar(0xFEFF))) all.remove(0, 1);
    const QStringList rawLines = all.split(QLatin1Char('\n'));
    qsizetype current = -1;
    for (qsizetype i = 0; i < rawLines.size(); ++i) {
        const qsizetype lineNo = i + 1;
        QString line = rawLines[i];
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        // Lines of hex data may continue on the next line after a trailing backslash.
        while (line.endsWith(QLatin1Char('\\')) && line.contains(QLatin1String("=hex")) &&
               i + 1 < rawLines.size()) {
            line.chop(1);
            QString next = rawLines[++i];
            if (next.endsWith(QLatin1Char('\r'))) next.chop(1);
            line += next.trimmed();
        }
        const QString trimmed = line.trimmed();
        auto fail = [&](const QString& why) {
            *error = QStringLiteral("line %1: %2").arg(lineNo).arg(why);
            return false;
        };
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';'))) continue;
        if (lineNo == 1 && (trimmed == QLatin1String("Windows Registry Editor Version 5.00") ||
                            trimmed == QLatin1String("REGEDIT4"))) {
            continue;
        }
        if (trimmed.startsWith(QLatin1Char('['))) {
            if (!trimmed.endsWith(QLatin1Char(']')))
                return fail(QStringLiteral("unclosed key name"));
            const QString name = trimmed.mid(1, trimmed.size() - 2);
            QString rel;
            if (samePath(name, kRootName)) {
                rel.clear();
            } else if (name.size() > kRootName.size() &&
                       name.at(kRootName.size()) == QLatin1Char('\\') &&
                       samePath(name.left(kRootName.size()), kRootName)) {
                rel = normalizePath(name.mid(kRootName.size() + 1));
            } else {
                return fail(QStringLiteral("key outside HKEY_LOCAL_MACHINE"));
            }
            current = findKey(*out, rel);
            if (current < 0) {
                out->keys.append(Key{rel, {}});
                current = out->keys.size() - 1;
            }
            continue;
        }
        if (current < 0) return fail(QStringLiteral("value outside of any key"));
        Value v;
        qsizetype pos = 0;
        if (trimmed.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else if (!parseQuoted(trimmed, pos, &v.name)) {
            return fail(QStringLiteral("bad value name"));
        }
        if (pos >= trimmed.size() || trimmed.at(pos) != QLatin1Char('='))
            return fail(QStringLiteral("missing '='"));
        const QString data = trimmed.mid(pos + 1);
        if (data.startsWith(QLatin1Char('"'))) {
            qsizetype p = 0;
            QString s;
            if (!parseQuoted(data, p, &s) || p != data.size())
                return fail(QStringLiteral("bad string value"));
            v.value = {kRegSz, s.toUtf8()};
        } else if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            const QString hex = data.mid(6);
            bool ok = false;
            const uint n = hex.toUInt(&ok, 16);
            if (!ok || hex.size() != 8) return fail(QStringLiteral("bad dword value"));
            QByteArray bytes(4, '\0');
            for (int b = 0; b < 4; ++b)
                bytes[b] = static_cast<char>((n >> (8 * b)) & 0xff);
            v.value = {kRegDword, bytes};
        } else if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
            quint32 type = kRegBinary;
            qsizetype colon = data.indexOf(QLatin1Char(':'));
            if (colon < 0) return fail(QStringLiteral("bad hex value"));
            const QString typeTag = data.left(colon);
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
        Key& key = out->keys[current];
        const qsizetype existing = findValue(key, v.name);
        if (existing >= 0) {
            key.values[existing] = v;
        } else {
            key.values.append(v);
        }
    }
    return true;
}

QByteArray HiveFile::serialize(const Contents& contents) {
    QString text = QStringLiteral("; Torvalen registry hive (HKEY_LOCAL_MACHINE)\n");
    for (const Key& key : contents.keys) {
        text += QLatin1Char('\n');
        text += QLatin1Char('[') + kRootName;
        if (!key.path.isEmpty()) text += QLatin1Char('\\') + key.path;
        text += QStringLiteral("]\n");
        for (const Value& v : key.values) {
            text += v.name.isEmpty() ? QStringLiteral("@") : quoted(v.name);
            text += QLatin1Char('=');
            const QByteArray& d = v.value.data;
            if (v.value.type == kRegSz && plainString(d)) {
                text += quoted(QString::fromUtf8(d));
            } else if (v.value.type == kRegDword && d.size() == 4) {
                quint32 n = 0;
                for (int b = 0; b < 4; ++b)
                    n |= quint32(quint8(d[b])) << (8 * b);
                text += QStringLiteral("dword:%1").arg(n, 8, 16, QLatin1Char('0'));
            } else {
                text += QStringLiteral("hex(%1):").arg(v.value.type, 0, 16);
                QStringList bytes;
                for (const char c : d)
                    bytes << QStringLiteral("%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
                text += bytes.join(QLatin1Char(','));
            }
            text += QLatin1Char('\n');
        }
    }
    return text.toUtf8();
}

HiveFile::LoadState HiveFile::loadLocked(Contents* out, QString* corruptMessage) {
    const QByteArray native = QFile::encodeName(path_);
    struct stat st {};
    Identity id;
    if (::stat(native.constData(), &st) == 0) {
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
        out->keys.clear();
        cacheValid_ = false;
        return LoadState::Ok;
    }
    if (cacheValid_ && id == cachedId_) {
        *out = cached_;
        return LoadState::Ok;
    }
    QByteArray bytes;
    if (!files_.readAll(path_, &bytes).ok()) return LoadState::Unreadable;
    QString why;
    if (parse(bytes, out, &why)) {
        cached_ = *out;
        cachedId_ = id;
        cacheValid_ = true;
        return LoadState::Ok;
    }
    // Keep the unreadable file aside under a name nothing else uses, then start empty.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path_ + QStringLiteral(".corrupt-") + stamp;
    for (int n = 1; QFile::exists(aside) && n < 1000; ++n) {
        aside = path_ + QStringLiteral(".corrupt-%1-%2").arg(stamp).arg(n);
    }
    if (::rename(native.constData(), QFile::encodeName(aside).constData()) != 0) {
        // Cannot move it: treat it as unreadable so that no write replaces it.
        *corruptMessage = QStringLiteral(
                              "WARNING: settings hive %1 cannot be parsed (%2) and could "
                              "not be moved aside; settings are not saved")
                              .arg(path_, why);
        return LoadState::Unreadable;
    }
    *corruptMessage = QStringLiteral(
                          "WARNING: settings hive %1 could not be parsed (%2); it was "
                          "kept as %3 and the settings start empty")
                          .arg(path_, why, aside);
    out->keys.clear();
    cacheValid_ = false;
    return LoadState::Ok;
}

namespace {

// Exclusive lock on "<hive>.lock" for the duration of one write.
class HiveLock {
public:
    explicit HiveLock(const QString& hivePath) {
        fd_ = ::open(QFile::encodeName(hivePath + QStringLiteral(".lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

long HiveFile::inspect(const std::function<long(const Contents&)>& look, long unreadable) {
    QString corrupt;
    long rc = unreadable;
    {
        QMutexLocker guard(&mutex_);
        Contents c;
        if (loadLocked(&c, &corrupt) == LoadState::Ok) rc = look(c);
    }
    if (!corrupt.isEmpty() && onCorrupt_) onCorrupt_(corrupt);
    return rc;
}

long HiveFile::mutate(const std::function<long(Contents&)>& change) {
    QString corrupt;
    long rc;
    {
        QMutexLocker guard(&mutex_);
        HiveLock lock(path_);
        if (!lock.ok()) return kRegAccessDenied;
        Contents c;
        if (loadLocked(&c, &corrupt) != LoadState::Ok) {
            rc = kRegAccessDenied;
        } else {
            rc = change(c);
            if (rc == kRegOk) {
                const PlatformError err = files_.writeAtomically(path_, serialize(c), 0600);
                if (!err.ok()) {
                    rc = err.code == 61   ? kRegDiskFull
                         : err.code == 70 ? kRegAccessDenied
                                          : kRegWriteFault;
                }
                cacheValid_ = false;
            }
        }
    }
    if (!corrupt.isEmpty() && onCorrupt_) onCorrupt_(corrupt);
    return rc;
}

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
            if (findKey(c, sofar) < 0) c.keys.append(Key{sofar, {}});
        }
        return kRegOk;
    });
}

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
    return mutate([&](Contents& c) {
        qsizetype k = findKey(c, p);
        if (k < 0) {
            if (!p.isEmpty()) return kRegNotFound;
            c.keys.prepend(Key{QString(), {}});
            k = 0;
        }
        Key& key = c.keys[k];
        const qsizetype v = findValue(key, name);
        if (v >= 0) {
            key.values[v].value = value;
        } else {
            key.values.append(Value{name, value});
        }
        return kRegOk;
    });
}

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
    if (p.isEmpty()) return kRegAccessDenied;
    if (openKey(root, p) != kRegOk) return kRegNotFound;
    return mutate([&](Contents& c) {
        const qsizetype before = c.keys.size();
        c.keys.removeIf([&](const Key& k) { return samePath(k.path, p) || isUnder(k.path, p); });
        return c.keys.size() == before ? kRegNotFound : kRegOk;
    });
}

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
