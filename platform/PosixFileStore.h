#pragma once

#include "platform/FileStore.h"

namespace torvalen::platform {

class PosixFileStore : public FileStore {
public:
    bool isFile(const QString& path) override;
    PlatformError readAll(const QString& path, QByteArray* out) override;
    PlatformError writeAtomically(const QString& path, const QByteArray& data, int mode) override;
    PlatformError append(const QString& path, const QByteArray& data, int mode) override;
    bool canReplace(const QString& path) override;
};

}  // namespace torvalen::platform
