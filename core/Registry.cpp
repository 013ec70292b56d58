/*
 * Converts variants to and from the two value kinds this layer handles, text stored as UTF-8 bytes
 * and 32-bit numbers stored as four bytes with the lowest first, and passes them to the backend.
 * RegistryStoreValue and RegistryFetchValue work by root and path: they create or open the key,
 * then call the write or read method with a RegKey built on the spot. The write and read methods
 * return the backend's code, but the store and fetch wrappers drop it.
 */
#include "core/Registry.h"

#include "core/Convert.h"

#include <QStringDecoder>

namespace torvalen::core {

using namespace platform;

QString variantText(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return QString();
    if (value.typeId() == QMetaType::Bool) return boolText(value.toBool());
    return value.toString();
}

long Registry::RegistryWriteValue(const RegKey& key, const QString& name, quint32 type,
                                  const QVariant& value) {
    const QString text = variantText(value);
    RegistryValue v;
    if (type == kRegSz) {
        v = {kRegSz, text.toUtf8()};
    } else if (type == kRegDword) {
        // When toInt32 gives no value the number written is 0; a negative number keeps its bits,
        // so -1 is stored as FF FF FF FF and 258 as 02 01 00 00.
        const qint32 n = toInt32(numericValue(text)).value_or(0);
        const quint32 u = static_cast<quint32>(n);
        QByteArray bytes(4, '\0');
        for (int b = 0; b < 4; ++b)
            bytes[b] = static_cast<char>((u >> (8 * b)) & 0xff);
        v = {kRegDword, bytes};
    } else {
        return 0;
    }
    return backend_.setValue(key.root, key.path, name, v);
}

long Registry::RegistryReadValue(const RegKey& key, const QString& name, QVariant* value) {
    RegistryValue v;
    const long rc = backend_.queryValue(key.root, key.path, name, &v);
    if (rc != kRegOk) return rc;
    if (v.type == kRegSz) {
        // Every character is kept, a leading U+FEFF included (QString::fromUtf8 drops it).
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        *value = QString(decoder(v.data));
        return 0;
    }
    if (v.type == kRegDword) {
        // The bytes are put back lowest first, then read as signed, so FF FF FF FF comes back as
        // -1.
        if (v.data.size() != 4) return 0;  // a short read leaves the value untouched
        quint32 u = 0;
        for (int b = 0; b < 4; ++b)
            u |= quint32(quint8(v.data[b])) << (8 * b);
        *value = static_cast<qint32>(u);
        return 0;
    }
    return -1;
}

void Registry::RegistryEnsureKey(quint32 root, const QString& path) {
    backend_.createKey(root, path);
}

void Registry::RegistryStoreValue(quint32 root, const QString& path, const QString& name,
                                  const QVariant& value, quint32 type) {
    RegistryEnsureKey(root, path);
    if (backend_.openKey(root, path) != kRegOk) return;
    RegistryWriteValue(RegKey{root, path}, name, type, value);
}

QVariant Registry::RegistryFetchValue(quint32 root, const QString& path, const QString& name) {
    // An unopened key or a failed read both give an invalid QVariant, since RegistryReadValue
    // leaves the value untouched on error.
    if (backend_.openKey(root, path) != kRegOk) return {};
    QVariant value;
    RegistryReadValue(RegKey{root, path}, name, &value);
    if (value.typeId() == QMetaType::QString) {
        QString s = value.toString();
        // Only one NUL is dropped: a stored "abc" plus two NULs comes back as "abc" with one NUL.
        if (s.endsWith(QChar(0))) {
            s.chop(1);
            value = s;
        }
    }
    return value;
}

}  // namespace torvalen::core
