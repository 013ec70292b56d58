#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace torvalen::test {

// A real Samba server (Debian's smbd) for one test: its configuration, databases, logs and pid
// files live in a temporary folder, it listens on a free port of 127.0.0.1 only, and it runs in
// a process group of its own, which is killed when the object goes (also when the test fails or
// the test process dies). Needs root and smbd; `unavailable()` says why not.
class SambaServer {
public:
    SambaServer();
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    // "" when a server can run here, else the reason to skip.
    static QString unavailable();

    // Shares must be added before start(). A share that is not for guests admits only the
    // account added with addUser().
    void addShare(const QString& name, const QString& path, bool guestOk = true);
    // Adds this process's own Unix account (root) to the server's user database.
    bool addUser(const QString& password);
    QString userName() const;

    bool start();
    void stop();
    // Freezes (SIGSTOP) or thaws every process of the server: connections are still accepted
    // by the kernel, but nothing answers.
    bool pause();
    bool resume();

    quint16 port() const { return port_; }
    // "\\127.0.0.1\<share>[\<rest>]"
    QString unc(const QString& share, const QString& rest = QString()) const;
    // What went wrong, with the end of the server's log.
    QString error() const { return error_; }

private:
    bool writeConfig();
    bool waitUntilListening(int timeoutMs);
    QString logTail() const;

    struct Share {
        QString name, path;
        bool guestOk;
    };
    QTemporaryDir dir_;
    QList<Share> shares_;
    QString user_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    QString error_;
};

// A port of 127.0.0.1 on which nothing listens right now.
quint16 unusedLoopbackPort();

}  // namespace torvalen::test
