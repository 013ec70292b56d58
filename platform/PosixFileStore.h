#pragma once

#include <QHash>
#include <QMutex>

#include "platform/FileStore.h"

namespace torvalen::platform {

// Files on the local file system. writeAtomically writes `<file>.tmp-XXXXXX` beside the file
// (beside the file a symbolic link leads to, so that the link stays), holds it locked until it is
// renamed over the file, and afterwards removes the temporaries of that file which no process
// holds any more: those of writers that were killed in the middle of a write (at the first
// write of a file, then at most once a minute, as a folder listing is not free).
class PosixFileStore : public FileStore {
public:
    bool isFile(const QString& path) override;
    PlatformError readAll(const QString& path, QByteArray* out) override;
    PlatformError writeAtomically(const QString& path, const QByteArray& data, int mode) override;
    PlatformError append(const QString& path, const QByteArray& data, int mode) override;
    bool canReplace(const QString& path) override;

private:
    QMutex mutex_;
    QHash<QString, qint64> lastCleanup_;  // file -> monotonic ms of its last clean-up
};

// The file that `path` finally names after following symbolic links (at most 40, as the
// kernel does); `path` made absolute when it is no link. The result may not exist yet.
QString resolveSymlinks(const QString& path);
// Removes the temporaries `<path>.tmp-*` that no writer holds locked.
void removeStaleTemporaries(const QString& path);

}  // namespace torvalen::platform
