#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

namespace torvalen::platform {

// Service states as the service control manager reports them.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceStopPending = 3;
inline constexpr int kServiceRunning = 4;
inline constexpr int kServiceContinuePending = 5;
inline constexpr int kServicePausePending = 6;
inline constexpr int kServicePaused = 7;

// Control codes.
inline constexpr quint32 kControlStop = 1;
inline constexpr quint32 kControlPause = 2;
inline constexpr quint32 kControlContinue = 3;
inline constexpr quint32 kControlInterrogate = 4;
inline constexpr quint32 kControlParamChange = 6;  // reload the settings
inline constexpr quint32 kControlUserFirst = 128;  // 128 to 255: codes of the service's own
inline constexpr quint32 kControlUserLast = 255;

// Bits of the controls a running service accepts.
inline constexpr quint32 kAcceptStop = 1;
inline constexpr quint32 kAcceptPauseContinue = 2;

// The machine's service control manager: a database of installed services, their start and
// controls for the controlling side, and the connection of a service process for the service
// side. Every operation returns 0 or a Windows system error code (platform/SystemErrors.h).
// Services are addressed by name; a name that could not be a file name is refused (123).
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // --- Controlling side ---------------------------------------------------------------

    // 0 when the manager can be used at all (5 when its database cannot be reached).
    virtual qint32 openManager() = 0;
    // Registers a service: `imageFile` is the program run with `--service`; `startType` is
    // stored as given (2 automatic, 3 on demand, 4 disabled). 1073 when already installed.
    virtual qint32 install(const QString& name, const QString& displayName,
                           const QString& imageFile, quint32 startType) = 0;
    // Removes the service from the database; a running service process goes on until stopped.
    virtual qint32 remove(const QString& name) = 0;
    // Starts the installed service's process and returns once it runs (state start pending).
    // 1056 when the service is not stopped, 1060 when not installed, 1058 when disabled.
    virtual qint32 start(const QString& name) = 0;
    // Delivers a control code to the running service (1 stop, 2 pause, 3 continue,
    // 4 interrogate, 128 to 255 the service's own). 1062 when the service does not run,
    // 1061 while it is starting or stopping, 1052 when it does not accept the control.
    virtual qint32 control(const QString& name, quint32 code) = 0;
    // The service's current state (1 to 7). A service process that no longer runs reads as
    // stopped. 1060 when the service is neither installed nor running.
    virtual qint32 queryState(const QString& name, int* state) = 0;
    // True when another process runs the same executable as this one.
    virtual bool anotherInstanceRunning() = 0;

    // --- Service side -------------------------------------------------------------------

    // Called first thing in a service process: stop, pause, continue and other control
    // requests are caught from now on (an early stop request does not kill the process) and
    // held until `listen`.
    virtual void catchControls() = 0;
    // Connects this process as the service `name`. A process the manager started is the
    // service; otherwise, when `foreground` is true and the service does not run, this process
    // becomes the service (run by hand, the terminal's interrupt is its stop request);
    // otherwise 1063 (not started as the service) or 1056 (the service runs elsewhere).
    virtual qint32 connect(const QString& name, bool foreground) = 0;
    // True after a successful `connect` that made this process the service by hand.
    virtual bool isForeground() const = 0;
    // Reports the connected service's state and the controls it accepts. Never blocks the
    // event loop for long; a report that cannot be written yet is written later, the latest
    // one winning. The stopped report is written before it returns.
    virtual void setStatus(int state, quint32 controlsAccepted) = 0;
    // Delivers the control requests of the connected service, one call per request, on the
    // thread's event loop (never inside a signal handler). Requests held since
    // `catchControls` follow at once. A stop request is never lost; requests that arrive
    // together are merged: a stop ends the batch, and of pause and continue only the later one
    // is delivered.
    virtual void listen(std::function<void(quint32 code)> onControl) = 0;
    // Where the service side reports what the service's log should hold: a state that cannot
    // be written, a stop caused by a signal that is no control. One text per report.
    virtual void setReport(std::function<void(const QString& text)> report) {
        report_ = std::move(report);
    }

protected:
    void report(const QString& text) {
        if (report_) report_(text);
    }

private:
    std::function<void(const QString& text)> report_;
};

}  // namespace torvalen::platform
