#pragma once

#include <QByteArray>
#include <QString>

#include "platform/PlatformError.h"

namespace torvalen::platform {

// Whole-file access for the program's own files in its folders (the hive, the resource list,
// the state files, the event log). Those folders may be writable by others (the package's group
// torvalen), so every name is taken as untrusted (TrustedFile): never followed when it is a
// symbolic link, and refused (an error with `refused` set, whose message is the one line to
// report) unless it is a regular file with a single link of the trusted user or group. A refused
// file is never read, renamed or written.
class FileStore {
public:
    virtual ~FileStore() = default;

    // True when `path` itself (not a link to one) is an existing regular file.
    virtual bool isFile(const QString& path) = 0;
    // Reads the whole file, at most `maxSize` bytes (a larger file is refused), without ever
    // blocking on it. A missing file is code 53.
    virtual PlatformError readAll(const QString& path, QByteArray* out, qint64 maxSize) = 0;
    // Reads a file the user named explicitly (a certificate a setting names), with this
    // process's own rights and following links like any program: never one of the program's
    // own files. Anything that is not a regular file is refused with notRegularFile().
    virtual PlatformError readNamedFile(const QString& path, QByteArray* out) = 0;
    // Replaces the file atomically: the data goes to a fresh temporary file in the name's own
    // folder, is flushed to disk and renamed over `path` (the name, never a link's target). On
    // failure the previous file is untouched and no temporary file is left behind. `mode` is
    // the new file's permission bits.
    virtual PlatformError writeAtomically(const QString& path, const QByteArray& data,
                                          int mode = 0644) = 0;
    // Keeps the file aside under `aside` in the same folder by renaming it, so that it keeps
    // its owner and mode; with `replace` false an existing `aside` stays (code 58).
    virtual PlatformError setAside(const QString& path, const QString& aside, bool replace) = 0;
    // True when this process may replace the file the way writeAtomically does: the folder
    // takes new files and renames, and an existing file can be read and written.
    virtual bool canReplace(const QString& path) = 0;
    // Appends to the file (created with `mode` when the name is free) and flushes it.
    virtual PlatformError append(const QString& path, const QByteArray& data, int mode = 0644) = 0;
};

}  // namespace torvalen::platform
