#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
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
// mode 0600. A file that cannot be parsed is renamed to `<hive>.corrupt-<time>` (never
// overwritten), `onCorrupt` is told why, and reading goes on as from an empty hive.
// Only HKEY_LOCAL_MACHINE is held; other roots read as missing and refuse writes.
class HiveFile : public RegistryBackend {
public:
    struct Value {
        QString name;  // "" is the key's default value, written as @
        RegistryValue value;
    };
    struct Key {
        QString path;  // relative to HKEY_LOCAL_MACHINE, "" for the root itself
        QList<Value> values;
    };
    struct Contents {
        QList<Key> keys;  // in file order; parents are listed as keys of their own
    };

    HiveFile(FileStore& files, QString path, std::function<void(const QString&)> onCorrupt = {});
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

    // The text format on its own, for tests and tools. `parse` returns false with a message
    // naming the line when the text is not a valid hive.
    static bool parse(const QByteArray& text, Contents* out, QString* error);
    static QByteArray serialize(const Contents& contents);

private:
    struct Identity {
        quint64 dev = 0, ino = 0, size = 0;
        qint64 mtimeNs = 0, ctimeNs = 0;
        bool exists = false;
        bool operator==(const Identity&) const = default;
    };
    enum class LoadState { Ok, Unreadable };

    // Loads the current contents (from cache when unchanged). Requires mutex_.
    LoadState loadLocked(Contents* out, QString* corruptMessage);
    // Runs `look` on the current contents; `unreadable` when the file cannot be read.
    long inspect(const std::function<long(const Contents&)>& look, long unreadable);
    // Applies `change` under the write lock and replaces the file when it returns kRegOk.
    long mutate(const std::function<long(Contents&)>& change);

    FileStore& files_;
    QString path_;
    std::function<void(const QString&)> onCorrupt_;
    QMutex mutex_;
    Identity cachedId_;
    Contents cached_;
    bool cacheValid_ = false;
};

}  // namespace torvalen::platform
