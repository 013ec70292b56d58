#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::platform {

// The account used to log on to shares, from the file `smb-credentials` in the application
// folder. The format is that of mount.cifs credentials files:
//
//     username=monitor
//     password=secret
//     domain=EXAMPLE
//
// Leading blanks are skipped; a line is taken by how its name begins, without regard to case
// ("user...", "pass...", "dom..."), and its value is everything after the first "=" (blanks
// included); other lines are ignored. Without a user name shares are measured as guest.
struct SmbCredentials {
    QString user;
    QString password;
    QString domain;

    bool isGuest() const { return user.isEmpty(); }

    static SmbCredentials parse(const QByteArray& text);

    enum class Load {
        Missing,     // no such file: guest
        Loaded,      // `out` holds the file's account
        Refused,     // others, or a group but the shared one, may read the file: not used
        Unreadable,  // the file exists but cannot be read: not used
        Untrusted,   // not a trusted file (TrustedFile): never opened or read; `detail` is the
                     // one line that says so
    };
    // Reads the file. For Refused and Unreadable, `detail` says why (never with the file's
    // content) and `state` identifies the file as it is now, so that a warning is given once
    // per state rather than on every measurement. Only the owner may read the file, and with
    // `sharedGroup` (the package's group torvalen, which the agent runs in) that group too.
    // The file lies in a folder others may write: it must be a trusted file of this process's
    // user or of `sharedGroup` (a link, a hard link, a FIFO or another user's file is refused
    // unread, so no member can lend the agent another account's password).
    static Load load(const QString& path, SmbCredentials* out, QString* detail, QByteArray* state,
                     const QByteArray& sharedGroup = QByteArray());
};

}  // namespace torvalen::platform
