#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/SmbProtocol.h"
#include "platform/Volumes.h"

namespace torvalen::platform {

class SmbHelperPool;

// Shares "\\server\share[\dir...]" measured over SMB, without mounting anything. The SMB client
// (libsmbclient) runs in helper processes (see SmbHelperPool), which keep a client context per
// server and account, with a connection for each share, from measurement to measurement and
// from cycle to cycle (for kKeepSessionsMs after their last use): a measurement over a kept
// connection costs its own round trips only. A helper
// that has not answered when the time-out (plus one second of grace) is over is killed, so a
// measurement never takes longer than that; other servers are measured meanwhile by other
// helpers. A kept session that fails for any reason but the share's or the account's is
// replaced by a new one at once, within the same measurement, so that a server that restarted
// costs no failure. Thread-safe.
//
// The account comes from the credentials file (see SmbCredentials) on every measurement;
// without one, or when the file is refused, shares are measured as guest. The password never
// reaches a log, a command line or an environment: it goes to the helper over its socket.
class SmbVolumes : public Volumes {
public:
    struct Options {
        QString helperPath;       // the torvalen-smb program
        QString credentialsFile;  // empty: always guest
        // The group that may read the credentials file besides its owner (the package's
        // group torvalen); empty: its owner only.
        QByteArray credentialsGroup;
        quint16 port = 445;   // TCP port of the servers (tests run servers on other ports)
        int maxHelpers = 16;  // measurements running at once; more wait for a free helper
        // Receives warnings for the event log (a refused credentials file, a missing helper).
        std::function<void(const QString&)> warn;
    };

    explicit SmbVolumes(Options options);
    ~SmbVolumes() override;

    VolumeError query(const QString& path, VolumeSpace* out) override;
    // libsmbclient's own time-out (connecting, each answer) is set to `ms`; the helper is killed
    // when no answer came `ms` + 1000 ms after the start. The default is 10000 ms.
    void setTimeoutHint(int ms) override;
    // Kills the helpers (a measurement still running gives TimedOut) and waits up to 2 s for
    // their callers to let go; later measurements give TimedOut at once.
    void shutdown() override;
    // The servers given as addresses, through silentSmbServers on the servers' port.
    QHash<QString, bool> checkServers(const QStringList& servers, int timeoutMs,
                                      const std::atomic<bool>* cancel) override;
    int timeoutMs() const { return timeoutMs_.load(); }

    static constexpr int kGraceMs = 1000;
    // Helpers, and with them their sessions, end after this long without a measurement.
    static constexpr int kKeepSessionsMs = 10 * 60 * 1000;

    // The smb:// URL of a share path, every part percent-encoded so that no character of the
    // path can change which server or share is asked. "." and ".." folders are resolved without
    // leaving the share. False when the path names no server and share.
    static bool urlForPath(const QString& path, QByteArray* url);
    // Bytes from libsmbclient's statvfs fields. Without the Unix extensions (SMB2/3, and SMB1
    // from Windows servers) f_bsize holds the bytes per sector and f_frsize the sectors per
    // allocation unit, so the unit is their product; with them f_bsize is the block size.
    // A volume without any size is reported as Other.
    static VolumeError spaceFromStatvfs(const SmbStatvfs& st, VolumeSpace* out);
    static VolumeError errorFromErrno(int err);

    // Process ids of the helper processes alive now.
    std::vector<qint64> helperPids() const;

private:
    struct Account {
        QString user, password, domain;
    };
    Account account();
    // Each state of a refused or unreadable credentials file is reported once.
    void warnCredentials(const QByteArray& state, const QString& text);
    // Each kind of helper failure is reported once per process.
    void warnHelper(const QString& failure);

    Options options_;
    std::shared_ptr<SmbHelperPool> pool_;
    std::atomic<int> timeoutMs_{10000};
    QMutex warnMutex_;
    QByteArray lastCredentialsWarning_;
    QSet<QString> helperWarnings_;
};

}  // namespace torvalen::platform
