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

// What the agent's own start-up arguments ask of a process (the command line, cli::CommandLine,
// parses them): the setup program (no arguments), the service (`--service`), or installing or
// removing the service (`--install`, `--remove`).
enum class AgentMode { Setup, Service, Install, Remove };

// The agent's entry point: builds the process (environment, context, activity log, service
// manager and control, start-up window), runs the start-up decision and the event loop.
// `desktop`, when given, provides the setup window to a user's start in a desktop session.
int runAgent(int argc, char** argv, AgentMode mode, ServiceManagerFactory makeManager,
             DesktopFrontEnd* desktop = nullptr);

}  // namespace torvalen::service
