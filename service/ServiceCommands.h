#pragma once

#include <QString>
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

// The setup window's words for a service state: "Stopped", "Start Pend", "Stop Pend",
// "Running", "Continuing", "Pause Pend", "Paused" for the states 1 to 7, "" for any other.
QString serviceStateCaption(int state);

// What saving from the setup window's OK does after the save, for every front end: a running
// service is stopped, waited for (up to `stopWaitMs`, events keep being processed) and started
// again, so that it works with what was saved. "Stopping Torvalen service..." and "Starting
// Torvalen service..." go to the activity log; a failure is left to the caller to word.
struct RestartResult {
    enum Outcome {
        NotRunning,  // nothing to do
        Restarted,
        StopRefused,    // the service manager refused the stop (`code`): it keeps running
        StillStopping,  // not stopped within the wait (`state`): not started again
        StartFailed,    // stopped, and did not start again
    };
    Outcome outcome = NotRunning;
    qint32 code = 0;  // StopRefused: the system error code
    int state = 0;    // StillStopping: the state it was in
};
RestartResult restartRunningService(AgentParts& parts, int stopWaitMs);

}  // namespace torvalen::service
