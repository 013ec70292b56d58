#pragma once

#include "service/AgentMain.h"

namespace torvalen::cli {

// True when the agent without the window and D-Bus libraries serves these arguments: all but
// the setup program (no arguments) and, where systemd manages services, installing, removing,
// a service run by hand and the commands (they read the service's state and restart it),
// which ask systemd over its bus. The service that systemd starts for the unit, and every
// service without systemd, is served by it.
bool leanAgentServes(int argc, char** argv);

// The program's entry point: parses the command line (CommandLine) and answers it. `--help`,
// `--version`, `--check` and wrong usage are answered here; the commands run on this
// installation (Commands.h); the setup program, the service, `--install` and `--remove` are
// the agent's (service::runAgent). `desktop`, when given, provides the setup window.
int run(int argc, char** argv, service::ServiceManagerFactory makeManager,
        service::DesktopFrontEnd* desktop = nullptr);

}  // namespace torvalen::cli
