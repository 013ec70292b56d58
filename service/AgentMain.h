#pragma once

namespace torvalen::service {

class DesktopFrontEnd;

// The agent's entry point: builds the process (environment, context, activity log, service
// manager and control, start-up window), runs the start-up decision and the event loop.
// Arguments: none for the setup program, `--service` for the service process; `--check`,
// `--help` and `--version` (see CommandLine) print one answer and end. `desktop`, when given,
// provides the setup window to a user's start in a desktop session.
int runAgent(int argc, char** argv, DesktopFrontEnd* desktop = nullptr);

}  // namespace torvalen::service
