#pragma once

#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <memory>

#include "platform/Layout.h"
#include "platform/SystemdUnitProcess.h"

namespace torvalen::platform {

// The service control manager on a machine whose init system is systemd
// (`/run/systemd/system` exists). The controlling side talks to systemd over the system bus
// (org.freedesktop.systemd1); controls reach the service process as the same signals as
// without systemd, and the service process reports to systemd (SystemdUnitProcess). Only the
// programs that control link this class and the D-Bus libraries: the service process does not.
//
// - Install (root only, else 5): a portable installation writes the unit `<name>.service`
//   (Type=notify, the program with `--service`, Restart=on-failure, a watchdog) into the unit
//   folder; the package ships its unit, which is used as it is. Then systemd is reloaded and the
//   unit enabled when the start type is automatic (2); the hive keeps "DisplayName", "Start"
//   and "ImagePath" as without systemd, so the installed test reads the same. Remove disables
//   the unit, deletes a unit it wrote and the hive key, and reloads systemd.
// - Start and stop are systemd jobs. Pause (SIGUSR1) and continue (SIGUSR2) go through
//   KillUnit to the unit's main process; the service's own codes go to that process as
//   SIGRTMIN with the code as the signal's value (KillUnit cannot carry a value).
// - State: the unit's active state, and while it is active the paused state the service
//   reports in its status text ("Paused"). A service run by hand in the foreground is what the
//   layer without systemd records.
// - Service side: as SystemdUnitProcess; a service run by hand is refused while systemd runs
//   the unit.
class SystemdServiceManager : public SystemdUnitProcess {
public:
    static constexpr int kWatchdogSec = 20;
    // Where units are written for a portable installation, and where the package ships its own.
    static constexpr const char* kWrittenUnitFolder = "/etc/systemd/system";
    static constexpr const char* kShippedUnitFolder = "/lib/systemd/system";

    // `stateFolder`: the installation's state folder. `unitFolder`: where the unit lies;
    // `shippedUnit`: the unit is the package's, never written or deleted here.
    SystemdServiceManager(RegistryBackend& registry, FileStore& files, QString stateFolder,
                          QString unitFolder = QLatin1String(kWrittenUnitFolder),
                          bool shippedUnit = false);
    ~SystemdServiceManager() override;

    qint32 openManager() override;
    qint32 install(const QString& name, const QString& displayName, const QString& imageFile,
                   quint32 startType) override;
    qint32 remove(const QString& name) override;
    qint32 start(const QString& name) override;
    qint32 control(const QString& name, quint32 code) override;
    qint32 queryState(const QString& name, int* state) override;

    // The unit file of a service that runs `imageFile --service`.
    static QByteArray unitText(const QString& displayName, const QString& imageFile);
    // The program as one word of a unit's command line: quoted, with quotes, backslashes and
    // "%" escaped.
    static QByteArray commandWord(const QString& path);
    // The service state of a unit's active state and its service's status text (0 unknown).
    static int stateOf(const QString& activeState, const QString& statusText);
    // The system error code of a failed D-Bus call.
    static qint32 codeOfError(const QString& errorName);

protected:
    bool unitRuns(const QString& name) override;

private:
    struct UnitInfo {
        bool loaded = false;  // systemd knows the unit
        QString activeState;
        QString statusText;
        quint32 mainPid = 0;
    };
    QDBusMessage call(const QString& method, const QVariantList& args);
    qint32 unitInfo(const QString& name, UnitInfo* out);
    QString unitPath(const QString& name) const;

    RegistryBackend& registry_;
    FileStore& files_;
    QString unitFolder_;
    bool shippedUnit_ = false;
};

// The service manager for a program that controls the service of the installation `layout`:
// systemd's where it manages services (SystemdUnitProcess::managesServices; with the shipped
// unit for the package), else our own.
std::unique_ptr<LinuxServiceManager> makeServiceManager(RegistryBackend& registry, FileStore& files,
                                                        const Layout& layout);
// The same for the running executable's installation, with its state in `stateFolder`.
std::unique_ptr<LinuxServiceManager> makeServiceManager(RegistryBackend& registry, FileStore& files,
                                                        const QString& stateFolder);

}  // namespace torvalen::platform
