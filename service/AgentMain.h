#pragma once

namespace torvalen::service {

// The agent's entry point: builds the process (environment, context, activity log, service
// manager and control, start-up window), runs the start-up decision and the event loop.
// Arguments: none for the setup program, `--service` for the service process; `--check`,
// `--help` and `--version` (see CommandLine) print one answer and end.
int runAgent(int argc, char** argv);

}  // namespace torvalen::service
