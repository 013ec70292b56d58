#pragma once

#include <QTextStream>

namespace torvalen::service {

class AgentParts;

// The service steps of the command line, for administrators and package scripts:
// `--install` does what the setup window's install button does for a service that is not
// installed, `--remove` what it does for an installed one (stop it, then remove it), without a
// window. Each loads the configuration first (it names the service) and writes one line
// saying what happened to `out`, or why it failed to `err`. The result is the exit code:
// 0 done (also when there was nothing to do), 1 failed. `startsWhenInstalled` (the package's
// installation, whose unit is shipped ready to run) also starts the service it installed.
int installServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err,
                          bool startsWhenInstalled = false);
// Waits at most `stopWaitMs` for the service to stop before removing it.
int removeServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err,
                         int stopWaitMs = 30000);

}  // namespace torvalen::service
