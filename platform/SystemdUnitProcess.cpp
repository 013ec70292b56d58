/*
 * Decides whether this process runs as a systemd unit and, if so, answers the service handshake
 * and status reports with systemd notifications instead of LinuxServiceManager's. connect must be
 * called first: it creates the notifier once, which strips the systemd variables from the
 * environment, and sets underSystemd_, which setStatus reads. In any other process, each call goes
 * to the base class.
 */
#include "platform/SystemdUnitProcess.h"

#include <sys/stat.h>

#include "platform/SystemErrors.h"
#include "platform/SystemdNotifier.h"

namespace torvalen::platform {

SystemdUnitProcess::SystemdUnitProcess(RegistryBackend& registry, FileStore& files,
                                       QString applicationFolder)
    : LinuxServiceManager(registry, files, std::move(applicationFolder)) {}

SystemdUnitProcess::~SystemdUnitProcess() = default;

bool SystemdUnitProcess::systemdRunning() {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at that path does not count as systemd
    // running.
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemdUnitProcess::managesServices() {
    return systemdRunning() && qEnvironmentVariableIsEmpty("TORVALEN_NO_SYSTEMD");
}

bool SystemdUnitProcess::startedForUnit() {
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET") &&
           !qEnvironmentVariableIsEmpty("INVOCATION_ID");
}

bool SystemdUnitProcess::unitRuns(const QString&) {
    return false;
}

qint32 SystemdUnitProcess::connect(const QString& name, bool foreground) {
    if (!notifier_) {
        // Taken once: the settings leave the environment, so the programs this one starts
        // (the SMB helpers) do not take them for their own.
        const bool forUnit = startedForUnit();
        notifier_ = std::make_unique<SystemdNotifier>(SystemdNotifier::takeFromEnvironment());
        underSystemd_ = forUnit && notifier_->enabled();
    }
    if (underSystemd_) {
        notifier_->startWatchdog();
        holdInstance(false);
        return 0;
    }
    // unitRuns is always false here, so only a subclass that overrides it can refuse a service
    // started by hand.
    if (foreground && unitRuns(name)) return syserr::kServiceAlreadyRunning;
    return LinuxServiceManager::connect(name, foreground);
}

void SystemdUnitProcess::setStatus(int state, quint32 controlsAccepted) {
    if (!underSystemd_) return LinuxServiceManager::setStatus(state, controlsAccepted);
    QByteArray message;
    switch (state) {
        case kServiceRunning:
            // READY=1 is sent only on the first Running; a later Running, for example after
            // Paused, sends only the status.
            message = ready_ ? "STATUS=Running" : "READY=1\nSTATUS=Running";
            ready_ = true;
            break;
        case kServicePaused:
            message = "STATUS=Paused";
            break;
        case kServiceStopPending:
            message = "STOPPING=1\nSTATUS=Stopping";
            break;
        case kServiceStopped:
            message = "STATUS=Stopped";
            break;
        // Any other state sends nothing. The result of notify is ignored, so a lost datagram does
        // not change the state.
        default:
            return;
    }
    notifier_->notify(message);
}

std::unique_ptr<LinuxServiceManager> makeServiceProcessManager(RegistryBackend& registry,
                                                               FileStore& files,
                                                               const QString& applicationFolder) {
    // The choice is made once, when the manager is created, from /run/systemd/system and
    // TORVALEN_NO_SYSTEMD.
    if (SystemdUnitProcess::managesServices())
        return std::make_unique<SystemdUnitProcess>(registry, files, applicationFolder);
    return std::make_unique<LinuxServiceManager>(registry, files, applicationFolder);
}

}  // namespace torvalen::platform
