#pragma once

#include <QString>
#include <QVariant>

#include "platform/RegistryBackend.h"

namespace torvalen::core {

// An open key: a root handle and a sub-key path.
struct RegKey {
    quint32 root = platform::kHkeyLocalMachine;
    QString path;
};

// The registry access layer. Values cross it as variants: a text, a 32-bit number, a boolean,
// or an invalid QVariant for "empty". No operation raises an error.
class Registry {
public:
    explicit Registry(platform::RegistryBackend& backend) : backend_(backend) {}

    // Writes a value of type 1 (REG_SZ, the text without a terminating NUL) or 4 (REG_DWORD,
    // the value's text converted to a 32-bit number). Other types write nothing and return 0.
    long RegistryWriteValue(const RegKey& key, const QString& name, quint32 type,
                            const QVariant& value);
    // Reads a REG_SZ (as text, a stored NUL included) or REG_DWORD (as a number). Returns 0,
    // the registry's error code (value untouched) or -1 for any other type (value untouched).
    long RegistryReadValue(const RegKey& key, const QString& name, QVariant* value);
    // Creates the key and any missing parents; the result is not reported.
    void RegistryEnsureKey(quint32 root, const QString& path);
    // Ensures the key, then writes one value; nothing is reported.
    void RegistryStoreValue(quint32 root, const QString& path, const QString& name,
                            const QVariant& value, quint32 type);
    // Reads one value; empty when nothing could be read. One trailing NUL is dropped.
    QVariant RegistryFetchValue(quint32 root, const QString& path, const QString& name);

    platform::RegistryBackend& backend() { return backend_; }

private:
    platform::RegistryBackend& backend_;
};

// Text form of a registry variant: text as is, numbers in decimal, booleans "True"/"False",
// empty as "".
QString variantText(const QVariant& value);

}  // namespace torvalen::core
