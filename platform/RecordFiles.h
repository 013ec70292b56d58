#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

#include "platform/PlatformError.h"

namespace torvalen::platform {

// An open file of fixed size that is written in place, record by record: each write is one
// call at one offset, so a process killed between two writes leaves every record either as
// it was or whole.
class RecordFile {
public:
    virtual ~RecordFile() = default;
    virtual qint64 size() const = 0;
    // Reads `n` bytes at `offset`; false when the file gave fewer.
    virtual bool read(qint64 offset, char* data, qint64 n) = 0;
    // Writes `n` bytes at `offset` in one call.
    virtual PlatformError write(qint64 offset, const char* data, qint64 n) = 0;
};

// A folder of record files that the program treats as untrusted: a name is never followed
// through a symbolic link, and a file is used only when it is a regular file with one link,
// owned by the folder's owner (and, for writing, by this process's user). New files are
// written whole under a temporary name and renamed into place, so a full disk leaves either
// the whole file or none.
class RecordFolder {
public:
    enum class Refusal {
        None,
        Missing,     // no file of that name
        NotTrusted,  // a link, not a regular file, another owner or more than one link
        Failed,      // the system refused (see error)
    };
    struct Entry {
        QString name;
        qint64 modifiedS = 0;  // last change, seconds since the epoch
    };

    virtual ~RecordFolder() = default;
    virtual QString path() const = 0;
    // Opens `name`, for writing too when `write`. On refusal returns null and says why.
    virtual std::unique_ptr<RecordFile> open(const QString& name, bool write, Refusal* why,
                                             PlatformError* error) = 0;
    // Makes `name` with the bytes `initial` and the permission bits `mode`; an existing file of
    // that name is replaced.
    virtual PlatformError create(const QString& name, const QByteArray& initial, int mode) = 0;
    // The files whose names end with `suffix`.
    virtual QList<Entry> list(const QString& suffix) = 0;
    virtual bool remove(const QString& name) = 0;
    // Keeps the file as `name` + ".corrupt" (a rename: its mode and owner stay), replacing an
    // older one.
    virtual PlatformError setAside(const QString& name) = 0;
};

// The folder `path` on this machine, made with `mode` when it is missing (its parent must
// exist). Null when it cannot be opened as a folder of this process's user, with the reason.
std::unique_ptr<RecordFolder> openRecordFolder(const QString& path, bool create, int mode,
                                               PlatformError* error);

}  // namespace torvalen::platform
