#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

namespace torvalen::platform {

// The service side of systemd's notification protocol. State changes ("READY=1",
// "STOPPING=1", "STATUS=<text>") go as datagrams to the socket systemd names in NOTIFY_SOCKET
// (a path, or an abstract name after "@"). When systemd asks for a watchdog (WATCHDOG_USEC, for
// this process when WATCHDOG_PID says so), "WATCHDOG=1" is sent from the thread's event loop at
// half the interval: a process whose event loop stops is stopped and restarted by systemd.
class SystemdNotifier : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QByteArray notifySocket;  // NOTIFY_SOCKET
        QByteArray watchdogUsec;  // WATCHDOG_USEC
        QByteArray watchdogPid;   // WATCHDOG_PID
    };
    // The settings systemd gave this process. They are removed from the environment, so that
    // the programs this one starts do not take them for their own.
    static Settings takeFromEnvironment();

    explicit SystemdNotifier(Settings settings, QObject* parent = nullptr);
    ~SystemdNotifier() override;

    // True when systemd waits for notifications from this process.
    bool enabled() const { return !settings_.notifySocket.isEmpty(); }
    // Sends one notification ("KEY=value" lines); false when it could not be sent.
    bool notify(const QByteArray& state);
    // The watchdog interval systemd asked for this process, in microseconds; 0 for none.
    qint64 watchdogIntervalUs() const;
    // Starts pinging the watchdog from the current thread's event loop (when one is asked for).
    void startWatchdog();
    int pingsSent() const { return pings_; }

private:
    Settings settings_;
    int fd_ = -1;
    QTimer watchdog_;
    int pings_ = 0;
};

}  // namespace torvalen::platform
