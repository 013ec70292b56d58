#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace torvalen::service {
class AgentParts;
}

namespace torvalen::ui {

// What the setup window does, without its widgets: the two timers, the service's install and
// state buttons, the state menu, the OK path and the poll button. The window `frmSetup` is a
// view of this object and of the setup model (core::SetupModel) it works on.
class SetupActions : public QObject {
    Q_OBJECT
public:
    // How long OK waits for a running service to stop before it starts it again.
    static constexpr int kRestartStopWaitMs = 10000;

    // Starts both timers, as the window's creation does.
    explicit SetupActions(service::AgentParts& parts, QObject* parent = nullptr);

    QTimer Timer1;      // 2000 ms, one tick: first grid refresh, enables the state button
    QTimer tmrRunning;  // 1000 ms: the service's state and whether it is installed

    // The service name (the service control's property 9).
    QString serviceName() const;

    // The state button's caption (service::serviceStateCaption).
    static QString stateCaption(int state);
    QString cmdStateCaption() const { return cmdStateCaption_; }
    bool cmdStateEnabled() const { return cmdStateEnabled_; }
    // "Installed" or "Not Installed".
    QString cmdInstallCaption() const { return cmdInstallCaption_; }

    void Timer1_Timer();
    void tmrRunning_Timer();

    // The state menu's items: 0 start, 1 pause, 2 continue, 3 stop. The result shows at the
    // next tick of tmrRunning.
    void svcMenu_Click(int index);

    enum class InstallOutcome {
        Done,
        // The running service could not be stopped, so it was not removed: the window says
        // "Error closing service - please check service manager".
        StopFailed,
    };
    // Installs the service when it is not installed (saving the settings first), else stops
    // it when it runs and removes it.
    InstallOutcome cmdInstall_Click();

    // Saves everything; a running service is stopped, waited for (up to kRestartStopWaitMs,
    // events keep being processed) and started again. Returns true when the window is to
    // close; false when the restart went wrong (the stop was refused, the service did not
    // stop in time, or it did not start again), which the status box reports as it happened
    // so that the window stays open to show it. When nothing could be saved (a read-only
    // installation) the service is left running as it is.
    // A second call while the first waits for the service returns false at once and does
    // nothing.
    bool cmdOK_Click();
    // True while cmdOK_Click stops and starts the service again.
    bool isRestarting() const { return restarting_; }
    // Whether the service is installed now (asked, not the caption).
    bool serviceInstalled() const;

    // Saves, reloads and runs a poll cycle at once; the grid shows the results.
    void btnPoll_Click();

signals:
    // A caption or the state button's enabled state changed.
    void buttonsChanged();

private:
    void setInstallCaption(bool installed);

    service::AgentParts& parts_;
    bool StartupRefreshDone = false;
    bool restarting_ = false;
    QString cmdStateCaption_;
    bool cmdStateEnabled_ = false;
    QString cmdInstallCaption_ = QStringLiteral("Not Installed");
};

}  // namespace torvalen::ui
