#pragma once

#include <QString>
#include <memory>

namespace torvalen::platform {
class FileStore;
class LinuxServiceManager;
class RegistryBackend;
}  // namespace torvalen::platform

namespace torvalen::service {

class DesktopFrontEnd;

// Makes the service manager of a process: platform::makeServiceManager for a program that
// controls the service, platform::makeServiceProcessManager for the lean agent.
using ServiceManagerFactory = std::unique_ptr<platform::LinuxServiceManager> (*)(
    platform::RegistryBackend& registry, platform::FileStore& files,
    const QString& applicationFolder);

// True when the agent without the window and D-Bus libraries serves these arguments: all but
// the setup program (no arguments) and, where systemd manages services, installing, removing
// and a service run by hand, which ask systemd over its bus. The service that systemd starts
// for the unit, and every service without systemd, is served by it.
bool leanAgentServes(int argc, char** argv);

// The agent's entry point: builds the process (environment, context, activity log, service
// manager and control, start-up window), runs the start-up decision and the event loop.
// Arguments: none for the setup program, `--service` for the service process; `--check`,
// `--help` and `--version` (see CommandLine) print one answer and end. `desktop`, when given,
// provides the setup window to a user's start in a desktop session.
int runAgent(int argc, char** argv, ServiceManagerFactory makeManager,
             DesktopFrontEnd* desktop = nullptr);

}  // namespace torvalen::service
