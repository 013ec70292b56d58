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
// the test process dies). Its processes look host names up in a hosts file of their own (in a
// mount namespace of their own), so the server never waits on the machine's resolver, whose
// host name may be missing from /etc/hosts. Needs root and smbd; `unavailable()` says why not.
class SambaServer {
public:
    SambaServer();
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    // "" when a server can run here, else the reason to skip.
    static QString unavailable();

    // Runs the server as a NetBIOS browse master instead, inside the network namespace
    // `netns` (made by the caller, see TestNetwork) on `address` (a /24 address of that
    // namespace): smbd on the standard ports and nmbd, which wins the browse election of
    // `workgroup` and lists `netbiosName` as its server. Call before start().
    struct BrowseMaster {
        QString netns, address, workgroup, netbiosName;
    };
    void setBrowseMaster(const BrowseMaster& master);
    // Runs the server as today's servers run instead, inside the network namespace `netns` on
    // `address` (as above): smbd on the standard port, SMB2 and later only, no NetBIOS (no
    // nmbd, no browse service). Call before start().
    struct Smb2Only {
        QString netns, address, netbiosName;
    };
    void setSmb2Only(const Smb2Only& server);
    // The server announces itself over multicast DNS ("_smb._tcp") through the Avahi daemon on
    // the D-Bus bus `busAddress` (see AvahiDaemon). Call before start().
    void announceOverMdns(const QString& busAddress) { mdnsBus_ = busAddress; }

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
    bool writeNameFiles();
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
    std::unique_ptr<QProcess> startDaemon(const QString& program);
    bool acceptsConnections() const;
    void killStrays();

    BrowseMaster browse_;
    bool smb2Only_ = false;
    QString mdnsBus_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    std::unique_ptr<QProcess> nmbd_;
    qint64 nmbdPid_ = 0;
    QString error_;
};

// A port of 127.0.0.1 on which nothing listens right now.
quint16 unusedLoopbackPort();

// Two network namespaces of this test joined by a veth pair, 10.X.Y.1/24 in `serverNs()` and
// 10.X.Y.2/24 in `clientNs()` (X.Y from the process id): no address outside them, no route
// out. Both are deleted with the object. Needs root and iproute2.
class TestNetwork {
public:
    TestNetwork();
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }
    QString serverNs() const { return serverNs_; }
    QString clientNs() const { return clientNs_; }
    QString serverAddress() const { return prefix_ + QStringLiteral(".1"); }
    QString clientAddress() const { return prefix_ + QStringLiteral(".2"); }
    // The ends of the veth pair, in the server's and in the client's namespace.
    QString serverInterface() const { return serverLink_; }
    QString clientInterface() const { return clientLink_; }

    // Writes an executable script into `folder` that runs `program` in the client namespace
    // with HOME set to `folder`, and a client configuration there (.smb/smb.conf: broadcast
    // name lookups, caches inside `folder`). With `hosts` (name, address), names are looked up
    // in a hosts file of those instead, which the program sees as /etc/hosts (a mount
    // namespace of its own; nothing outside `folder` is written). Returns the script's path.
    QString clientWrapper(const QString& folder, const QString& program, const QString& workgroup,
                          const QList<std::pair<QString, QString>>& hosts = {}) const;

private:
    bool ip(const QStringList& args);

    QString serverNs_, clientNs_, prefix_, serverLink_, clientLink_;
    bool ok_ = false;
    QString error_;
};

}  // namespace torvalen::test
