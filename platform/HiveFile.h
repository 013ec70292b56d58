#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <functional>

#include "platform/FileStore.h"
#include "platform/RegistryBackend.h"

namespace torvalen::platform {

// The registry's HKEY_LOCAL_MACHINE as a text file in registry-export syntax:
//
//   ; Torvalen registry hive (HKEY_LOCAL_MACHINE)
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\TORVALEN]
//   "WebPort"="8080"
//   "PollInterval"=dword:0000001e
//   "Other"=hex(2):41,00
//
// Every read sees the file as it is now (a parse is cached only while the file's identity,
// size and modification time are unchanged). Every write takes an exclusive lock on
// `<hive>.lock`, re-reads the file, applies the change and replaces the file atomically with
// mode 0600, in its own folder. The hive lies in a folder others may write: it is read and
// written only through the file store's checks (a symbolic link, a hard link, a FIFO or a file
// of another user under its name is refused with one line, reported once, and neither read nor
// replaced: every read finds nothing and every write is refused). What an administrator
// wrote survives the program's writes: the header line, comment lines (kept before the key or
// value they precede, with a blank line that follows them), and every value byte for byte.
//
// A file that cannot be parsed is renamed, under the lock and only while it is still the same
// file, to `<hive>.corrupt-<time>` beside it (never replacing an earlier one; the rename keeps
// its owner and mode), `onProblem` is told why, and reading goes on as from an empty hive. When
// it cannot be renamed (a read-only folder), or when renaming is switched off (a command that
// only lists), it is reported once per file identity and every read finds nothing while every
// write is refused; nothing ever blocks on it.
// Only HKEY_LOCAL_MACHINE is held; other roots read as missing and refuse writes.
class HiveFile : public RegistryBackend {
public:
    struct Value {
        QString name;  // "" is the key's default value, written as @
        RegistryValue value;
        QStringList comments;  // comment lines just before it, as written ("" a blank line)
    };
    struct Key {
        QString path;  // relative to HKEY_LOCAL_MACHINE, "" for the root itself
        QList<Value> values;
        QStringList comments;  // comment lines just before its [name] line
    };
    struct Contents {
        QString header;        // "REGEDIT4" or "Windows Registry Editor Version 5.00", or ""
        QList<Key> keys;       // in file order; parents are listed as keys of their own
        QStringList trailing;  // comment lines after the last key or value
    };

    HiveFile(FileStore& files, QString path, std::function<void(const QString&)> onProblem = {});
    ~HiveFile() override;

    long createKey(quint32 root, const QString& path) override;
    long openKey(quint32 root, const QString& path) override;
    long setValue(quint32 root, const QString& path, const QString& name,
                  const RegistryValue& value) override;
    long queryValue(quint32 root, const QString& path, const QString& name,
                    RegistryValue* out) override;
    long deleteKey(quint32 root, const QString& path) override;
    QStringList subKeys(quint32 root, const QString& path) override;
    bool canWrite() override { return files_.canReplace(path_); }

    const QString& path() const { return path_; }
    // The permission bits of the hive and its lock file when they are written (0600).
    void setFileMode(int mode) { fileMode_ = mode; }
    // Whether a hive that cannot be parsed is renamed aside when it is read (the default), or
    // left where it is and reported (for a process that must change nothing by reading).
    void setMovesUnparsableAside(bool moves) { movesUnparsableAside_ = moves; }
    // The largest hive read; a larger one is refused.
    static constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;

    // The text format on its own, for tests and tools. `parse` returns false with a message
    // naming the line when the text is not a valid hive; it takes time linear in the text.
    // serialize() writes the header (or, for contents without header and comments, the
    // banner comment above), and parse(serialize(c)) gives c back.
    static bool parse(const QByteArray& text, Contents* out, QString* error);
    static QByteArray serialize(const Contents& contents);

private:
    int fileMode_ = 0600;
    bool movesUnparsableAside_ = true;
    struct Identity {
        quint64 dev = 0, ino = 0, size = 0;
        qint64 mtimeNs = 0, ctimeNs = 0;
        bool exists = false;
        bool operator==(const Identity&) const = default;
    };
    enum class LoadState { Ok, Unreadable };

    // Loads the current contents (from cache when unchanged). Requires mutex_; `writeLocked`
    // tells whether the caller holds the hive lock already.
    LoadState loadLocked(Contents* out, QString* report, bool writeLocked);
    // Reports `message` about the file `id` unless it was reported for that identity already.
    void reportOnce(const Identity& id, const QString& message, QString* report);
    // Runs `look` on the current contents; `unreadable` when the file cannot be read.
    long inspect(const std::function<long(const Contents&)>& look, long unreadable);
    // Applies `change` under the write lock and replaces the file when it returns kRegOk.
    long mutate(const std::function<long(Contents&)>& change);

    FileStore& files_;
    QString path_;
    std::function<void(const QString&)> onProblem_;
    QMutex mutex_;
    Identity cachedId_;
    Contents cached_;
    bool cacheValid_ = false;
    Identity reportedId_;  // the unusable file last reported
    QString reportedMessage_;
};

}  // namespace torvalen::platform
