#pragma once

#include <QByteArray>
#include <QString>

#include "platform/PlatformError.h"

namespace torvalen::platform {

// Whole-file access for the program's own files (the resource list, the event log).
class FileStore {
public:
    virtual ~FileStore() = default;

    // True when `path` names an existing regular file.
    virtual bool isFile(const QString& path) = 0;
    // Reads the whole file without ever blocking on it: anything other than a regular file (a
    // folder, a FIFO, a socket, a device) is refused with notRegularFile().
    virtual PlatformError readAll(const QString& path, QByteArray* out) = 0;
    // Replaces the file atomically: the data goes to a temporary file in the same folder,
    // is flushed to disk and renamed over `path`. On failure the previous file is untouched
    // and no temporary file is left behind. `mode` is the new file's permission bits.
    virtual PlatformError writeAtomically(const QString& path, const QByteArray& data,
                                          int mode = 0644) = 0;
    // True when this process may replace the file the way writeAtomically does: the folder
    // takes new files and renames, and an existing file can be read and written.
    virtual bool canReplace(const QString& path) = 0;
    // Appends to the file (created with `mode` when missing) and flushes it.
    virtual PlatformError append(const QString& path, const QByteArray& data, int mode = 0644) = 0;
};

}  // namespace torvalen::platform
