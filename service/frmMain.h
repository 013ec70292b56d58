#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "service/NTServiceEvents.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::platform {
class ServiceManager;
}

namespace torvalen::service {

class NTService;
class ServiceMain;

// The hidden start-up window: it decides at start whether this process is the service or the
// setup program, hosts the service control `Service`, handles its events, and starts the
// status servers two seconds after the service has started (`Timer1`).
class frmMain : public QObject, public NTServiceEvents {
    Q_OBJECT
public:
    frmMain(core::AgentContext& ctx, NTService& service, ServiceMain& operations,
            platform::ServiceManager& manager, QObject* parent = nullptr);

    NTService& Service;
    QTimer Timer1;  // 2000 ms, one tick, disabled until the service starts

    // The load step: ConfigLoad, then the start-up decision. A process started with
    // `--service` (NTService::setServiceProcess) skips the decision and connects as the
    // service. Afterwards `ended()` tells whether the process is to end at once.
    void Form_Load();
    // Shows the setup window. Without one linked in (`setShowSetupWindow`: no desktop
    // session), it prints how to run the agent instead and ends the process with code 1.
    void ShowSetupWindow();
    void HandleStart();
    void HandleStop();
    void Timer1_Timer();
    // The setup window's install step: prepares the control, installs the service and writes
    // its description (also when the installation failed). A refused installation is logged as
    // "ERROR install[<code>] <reason>"; the result is the manager's code.
    qint32 InstallService();

    void Service_Start(bool& Success) override;
    void Service_Pause(bool& Success) override;
    void Service_Continue(bool& Success) override;
    void Service_Stop() override;
    // Logs the code. A second code within a minute of the last line is counted instead, and
    // the count goes out in one line when the minute is over (or at the stop).
    void Service_Control(qint32 Event) override;
    // Logs the request and goes on: every poll cycle reloads the settings anyway.
    void Service_Reload() override;

    // Links in the setup window.
    void setShowSetupWindow(std::function<void()> show) { showSetupWindow_ = std::move(show); }
    // Closes every window of the program but this one; closing the setup window ends the
    // program. The default ends the event loop.
    void setCloseOtherWindows(std::function<void()> close) {
        closeOtherWindows_ = std::move(close);
    }

    // True once the setup window has been shown: the process then runs until it is closed.
    bool isInteractive() const { return interactive_; }
    bool ended() const { return ended_; }
    int exitCode() const { return exitCode_; }
    // Ends the process: at once when the event loop has not started, else through it.
    void endProcess(int code);

    static QString setupWindowUnavailableText(const QString& executable);

private:
    bool anotherInstanceRunning();
    // Writes the line for the control codes counted since the last one, if any.
    void flushControls();
    void reportFailure(const char* where, const std::function<void()>& work);
    // Replaces the service's state for the command line (core::AgentReport), with the last
    // poll cycle when `withCycle`.
    void writeAgentReport(bool withCycle);

    core::AgentContext& ctx_;
    ServiceMain& operations_;
    QElapsedTimer controlLogged_;  // since the last control code line
    QTimer controlFlush_;          // one tick at the end of that minute
    qint64 controlsCounted_ = 0;   // codes since that line, not logged yet
    qint32 lastControl_ = 0;
    platform::ServiceManager& manager_;
    std::function<void()> showSetupWindow_;
    std::function<void()> closeOtherWindows_;
    bool interactive_ = false;
    bool reporting_ = false;  // this process is the service: it writes its state
    qint64 startedMs_ = 0;
    QString reportProblem_;  // the last failure to write it, reported once
    bool ended_ = false;
    int exitCode_ = 0;
};

}  // namespace torvalen::service
