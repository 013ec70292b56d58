#pragma once

#include <QString>
#include <atomic>

#include "platform/Clock.h"
#include "platform/EventSink.h"
#include "platform/FileStore.h"
#include "platform/MountTable.h"
#include "platform/NetworkProvider.h"
#include "platform/RegistryBackend.h"
#include "platform/Volumes.h"

namespace torvalen::platform {

// Every operating-system facility the program uses, passed to the domain code rather than
// reached through globals. `LinuxEnv` is the real one; tests swap single facilities for fakes.
class Env {
public:
    virtual ~Env() = default;

    // Folder of the running executable, without a trailing separator.
    virtual QString applicationFolder() const = 0;
    // The installation's named folders, without a trailing separator. A portable installation
    // (a copy of the executable in any folder) keeps all of them in the application folder.
    // Settings: the hive, the resource list, smb-credentials.
    virtual QString settingsFolder() const { return applicationFolder(); }
    // State: the service state, the alert state and other files the agent rewrites itself.
    virtual QString stateFolder() const { return applicationFolder(); }
    // Log: the event log.
    virtual QString logFolder() const { return applicationFolder(); }
    // Programs: the agent and its helper programs.
    virtual QString programsFolder() const { return applicationFolder(); }
    // Full path of the running executable.
    virtual QString executablePath() const = 0;
    // Why the user running this process cannot administer the installation (read and change
    // its settings, read its state and log), and what to do about it; empty when nothing
    // stands in the way.
    virtual QString accessProblem() const { return QString(); }

    virtual RegistryBackend& registry() = 0;
    virtual FileStore& files() = 0;
    virtual Volumes& volumes() = 0;
    // The network browse lists and folder tests (setup program only).
    virtual NetworkProvider& network() = 0;
    virtual EventSink& eventLog() = 0;
    virtual Clock& clock() = 0;
    // The mounted file systems this process sees (WatchMounts).
    virtual MountTable& mounts() = 0;

    // True when the shared library can be loaded and exports the function.
    virtual bool apiAvailable(const QString& library, const QString& function) = 0;
    // Runs the handlers of pending events (timers, sockets, windows) once.
    virtual void processEvents() = 0;
    // The process's current directory.
    virtual QString currentDirectory() const = 0;

    // The process is ending (the service's stop request): from now on every wait gives up at
    // once (measurements, mail sessions, brief yields, host name lookups). Never undone.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }

private:
    std::atomic<bool> stopRequested_{false};
};

// Joins the application folder and a file name.
QString appFile(const Env& env, const QString& name);
// Joins one of the named folders and a file name.
QString settingsFile(const Env& env, const QString& name);
QString stateFile(const Env& env, const QString& name);
QString logFile(const Env& env, const QString& name);

}  // namespace torvalen::platform
