#pragma once

#include <QString>
#include <memory>

#include "platform/LinuxServiceManager.h"

namespace torvalen::platform {

class SystemdNotifier;

// The service process's side of the service manager on a machine whose init system is
// systemd, without the system bus: the service process keeps only what it needs, and the
// controlling side (SystemdServiceManager, over D-Bus) lives in the programs that control.
//
// A process that systemd started for the unit (NOTIFY_SOCKET and INVOCATION_ID set) is the
// service: `connect` succeeds at once, and it reports "READY=1" and "STATUS=Running" when it
// runs, "STATUS=Paused" when paused, "STOPPING=1" when it stops, and pings the watchdog from
// the event loop. Any other process, and every other operation, is served by the layer
// without systemd; a subclass that can ask systemd refuses a service run by hand while the
// unit runs (`unitRuns`).
class SystemdUnitProcess : public LinuxServiceManager {
public:
    SystemdUnitProcess(RegistryBackend& registry, FileStore& files, QString applicationFolder);
    ~SystemdUnitProcess() override;

    // True when systemd is the machine's init system.
    static bool systemdRunning();
    // True when the services of this machine are systemd's: it runs, and the environment
    // variable TORVALEN_NO_SYSTEMD (set for test and diagnostic runs) is not set.
    static bool managesServices();
    // True when systemd started this process for a unit and waits for its notifications.
    static bool startedForUnit();

    qint32 connect(const QString& name, bool foreground) override;
    void setStatus(int state, quint32 controlsAccepted) override;

protected:
    // True when systemd runs the unit `name` now. Without the bus this is not known: false.
    virtual bool unitRuns(const QString& name);

private:
    std::unique_ptr<SystemdNotifier> notifier_;
    bool underSystemd_ = false;  // connected as the unit's process
    bool ready_ = false;
};

// The service manager of the service process: SystemdUnitProcess where systemd manages
// services, else the layer without systemd. It does not control systemd units: a program that
// installs, removes, starts or queries the service under systemd uses makeServiceManager.
std::unique_ptr<LinuxServiceManager> makeServiceProcessManager(RegistryBackend& registry,
                                                               FileStore& files,
                                                               const QString& applicationFolder);

}  // namespace torvalen::platform
