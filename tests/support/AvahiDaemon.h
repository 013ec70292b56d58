#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace torvalen::test {

// A D-Bus system bus of its own (on a socket in a temporary folder) and, on it, an Avahi
// daemon, both inside the network namespace `netns` (see TestNetwork): the daemon speaks mDNS
// on `interface` only, under the host name `hostName` (".local"), and publishes no service of
// the machine's. The daemon keeps its pid file and socket in a /run of its own (a mount
// namespace of its own); nothing outside the temporary folder is written. Each process runs in
// a process group of its own, killed with the object (and when the test process dies).
// Needs root, dbus-daemon and avahi-daemon; `unavailable()` says why not. A bus alone (no
// daemon, see start) may stay in the test's own namespace (`netns` empty).
class AvahiDaemon {
public:
    AvahiDaemon(const QString& netns, const QString& interface, const QString& hostName);
    ~AvahiDaemon();
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    static QString unavailable();

    // Starts the bus, then (with `withDaemon`) the daemon, and waits until it has registered
    // its host name. False with error() on failure.
    bool start(bool withDaemon = true);
    // Stops the daemon (the bus stays).
    void stopDaemon();
    void stop();

    // "unix:path=<folder>/bus": the value of DBUS_SYSTEM_BUS_ADDRESS for clients of this bus.
    QString busAddress() const;
    QString hostName() const { return hostName_; }
    QString folder() const { return dir_.path(); }
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> startProcess(const QString& program, const QStringList& args,
                                           const QString& output, bool ownRun);
    static void end(std::unique_ptr<QProcess>& process);
    QString logOf(const QString& name) const;

    QString netns_, interface_, hostName_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> daemon_;
    QString error_;
};

}  // namespace torvalen::test
