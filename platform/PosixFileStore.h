#pragma once

#include <QHash>
#include <QMutex>

#include "platform/FileStore.h"
#include "platform/TrustedFile.h"

namespace torvalen::platform {

// Files on the local file system, through TrustedFile with the files of `trust` trusted.
// writeAtomically writes `<name>.tmp-XXXXXX` beside the name, holds it locked until it is
// renamed over the name, and afterwards removes the temporaries of that name which no process
// holds any more: those of writers that were killed in the middle of a write (at the first
// write of a file, then at most once a minute, as a folder listing is not free).
class PosixFileStore : public FileStore {
public:
    explicit PosixFileStore(FileTrust trust = FileTrust::processUser()) : trust_(trust) {}

    const FileTrust& trust() const { return trust_; }
    bool isFile(const QString& path) override;
    PlatformError readAll(const QString& path, QByteArray* out, qint64 maxSize) override;
    PlatformError readNamedFile(const QString& path, QByteArray* out) override;
    PlatformError writeAtomically(const QString& path, const QByteArray& data, int mode) override;
    PlatformError setAside(const QString& path, const QString& aside, bool replace) override;
    PlatformError append(const QString& path, const QByteArray& data, int mode) override;
    bool canReplace(const QString& path) override;

private:
    FileTrust trust_;
    QMutex mutex_;
    QHash<QString, qint64> lastCleanup_;  // file -> monotonic ms of its last clean-up
};

// Removes the temporaries `<path>.tmp-*` that no writer holds locked.
void removeStaleTemporaries(const QString& path);

}  // namespace torvalen::platform
