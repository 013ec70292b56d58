#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QString>

#include "platform/PlatformError.h"

namespace torvalen::platform {

struct Layout;

// Whose files the program trusts in its own folders: those of one user, and those carrying one
// group (the package's group torvalen, whose members administer the agent and create files
// there that inherit the group of the folder).
struct FileTrust {
    static constexpr uid_t kNoUser = uid_t(-1);
    static constexpr gid_t kNoGroup = gid_t(-1);

    uid_t user = kNoUser;
    gid_t group = kNoGroup;

    bool trusts(const struct stat& st) const {
        return (user != kNoUser && st.st_uid == user) || (group != kNoGroup && st.st_gid == group);
    }
    // "the user torvalen or the group torvalen", for the messages.
    QString owners() const;

    // The user this process does its file work as (its file-system user: the agent's user
    // when root's commands act for it), without a group.
    static FileTrust processUser();
    // For the installation `layout`: the process's file-system user, and in the package the
    // group torvalen too (when the system knows it).
    static FileTrust forLayout(const Layout& layout);
};

// Files in folders that others may write. The package's folders /etc/torvalen,
// /var/lib/torvalen and /var/log/torvalen are writable by the group torvalen and not sticky, so
// the kernel's protection of links in shared folders does not apply: any member may put a
// symbolic link, a hard link, a FIFO or a file of another user under one of the program's
// names. Every function here takes the last component of a name as untrusted; the folders
// leading to it are trusted (they belong to root or to the agent's user).
//
// The checks ("trusted file"): the name is not a symbolic link (opened with O_NOFOLLOW, never
// resolved), and what was opened (fstat of the descriptor, or lstat of the name where nothing
// is opened) is a regular file with a single link whose owner or group `trust` names, no larger
// than the caller's bound when one is given. Opening never blocks and never takes a terminal
// (O_NONBLOCK, O_NOCTTY), so a FIFO or a device under the name is refused at once.
//
// A name that fails the checks is refused: the result has `refused` set and its message is one
// line that names the file, says what is wrong with it and what to do. Such a file is never
// read, renamed or written; the caller reports the line once (per file state) and goes on as
// it would without the file. Every other failure is an operating-system error converted once
// into the program's PlatformError (fileErrorFromErrno). Thread-safe: no shared state.
class TrustedFile {
public:
    TrustedFile() = default;
    ~TrustedFile();
    TrustedFile(TrustedFile&& other) noexcept;
    TrustedFile& operator=(TrustedFile&& other) noexcept;
    TrustedFile(const TrustedFile&) = delete;
    TrustedFile& operator=(const TrustedFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // What fstat said of the descriptor when it was opened and checked.
    const struct stat& status() const { return st_; }
    void close();
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Opens an existing trusted file for reading. A missing file is code 53.
    static PlatformError openForReading(const QString& path, const FileTrust& trust, qint64 maxSize,
                                        TrustedFile* out);
    // Opens a trusted file for appending, creating it with `mode` when the name is free (never
    // through a link: O_CREAT with O_NOFOLLOW). No size bound: the caller rotates the file.
    static PlatformError openForAppending(const QString& path, const FileTrust& trust, int mode,
                                          TrustedFile* out);

    // The whole content of a trusted file of at most `maxSize` bytes.
    static PlatformError read(const QString& path, const FileTrust& trust, qint64 maxSize,
                              QByteArray* out);
    // Replaces `path` atomically in its own folder: a fresh temporary `<name>.tmp-XXXXXX` is
    // created there (O_CREAT|O_EXCL|O_NOFOLLOW), given `mode`, written, flushed, held under an
    // exclusive flock while it exists, and renamed over the name, which is never resolved. An
    // existing name that fails the checks is refused and left as it is. On failure the
    // previous file stays and no temporary is left.
    static PlatformError save(const QString& path, const QByteArray& data, int mode,
                              const FileTrust& trust);
    // Keeps a trusted file aside as `aside` (in the same folder) by renaming it: the copy keeps
    // the original's owner and mode exactly, and its content never passes through this process.
    // With `replace` false an existing `aside` is never replaced (code 58, "File already
    // exists"). Nothing is copied where the rename is not possible.
    static PlatformError setAside(const QString& path, const QString& aside, const FileTrust& trust,
                                  bool replace);
    // Checks the name without opening it (lstat): ok when it is missing or a trusted file.
    static PlatformError checkName(const QString& path, const FileTrust& trust);

    // The refusal of `path`, whose lstat or fstat is `st`, or the empty error when it passes.
    static PlatformError checkStatus(const QString& path, const struct stat& st,
                                     const FileTrust& trust, qint64 maxSize = -1);
    // The one-line refusal of `path` for the reason `what` ("it is a symbolic link").
    static PlatformError refusal(const QString& path, const QString& what, const FileTrust& trust);
    // True when `text` reports a refusal (a line of refusal(), whatever precedes it).
    static bool isRefusal(const QString& text);

private:
    int fd_ = -1;
    struct stat st_ {};
};

}  // namespace torvalen::platform
