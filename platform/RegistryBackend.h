#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace torvalen::platform {

// Root key handles as the program passes them around.
inline constexpr quint32 kHkeyCurrentUser = 0x80000001u;
inline constexpr quint32 kHkeyLocalMachine = 0x80000002u;

// Value types.
inline constexpr quint32 kRegSz = 1;
inline constexpr quint32 kRegExpandSz = 2;
inline constexpr quint32 kRegBinary = 3;
inline constexpr quint32 kRegDword = 4;

// Result codes (0 is success), as the registry reports them.
inline constexpr long kRegOk = 0;
inline constexpr long kRegNotFound = 2;      // key or value does not exist
inline constexpr long kRegAccessDenied = 5;  // root not available, or the store refused
inline constexpr long kRegWriteFault = 29;   // the store could not be written
inline constexpr long kRegDiskFull = 112;

struct RegistryValue {
    quint32 type = 0;
    QByteArray data;  // raw bytes: REG_SZ is UTF-8 text, REG_DWORD four little-endian bytes
};

// A hierarchical key/value store with the semantics of the Windows registry.
// Key paths are relative to a root ("SOFTWARE\Halvor\Torvalen\3\TORVALEN"), separated by
// backslashes; key and value names compare without regard to case.
// Every call sees the store as it is at that moment (another process may have changed it).
// Implementations are safe to call from several threads.
class RegistryBackend {
public:
    virtual ~RegistryBackend() = default;

    // Creates the key and every missing parent; succeeds when it already exists.
    virtual long createKey(quint32 root, const QString& path) = 0;
    // kRegOk when the key exists, kRegNotFound otherwise.
    virtual long openKey(quint32 root, const QString& path) = 0;
    // Stores a value in an existing key (kRegNotFound when the key does not exist).
    virtual long setValue(quint32 root, const QString& path, const QString& name,
                          const RegistryValue& value) = 0;
    // Reads a value; kRegNotFound when the key or the value does not exist.
    virtual long queryValue(quint32 root, const QString& path, const QString& name,
                            RegistryValue* out) = 0;
    // Deletes the key with all its values and sub-keys.
    virtual long deleteKey(quint32 root, const QString& path) = 0;
    // Names of the direct sub-keys, in stored order (empty when the key does not exist).
    virtual QStringList subKeys(quint32 root, const QString& path) = 0;
    // True when this process can store writes at all (the store's file can be replaced).
    virtual bool canWrite() { return true; }
};

}  // namespace torvalen::platform
