/*
 * Holds the setup window's behaviour apart from its widgets. Two timers query the service through
 * parts_.operations and store captions that the window reads back whenever buttonsChanged is
 * emitted. Timer1 ticks once to do the first grid refresh and enable the state button. tmrRunning
 * refreshes the state and install captions every second. The click handlers save the setup model
 * before acting, and cmdOK_Click restarts a running service, guarded by restarting_.
 */
#include "ui/SetupActions.h"

#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "service/AgentParts.h"
#include "service/ServiceCommands.h"

namespace torvalen::ui {

SetupActions::SetupActions(service::AgentParts& parts, QObject* parent)
    : QObject(parent), parts_(parts) {
    Timer1.setInterval(2000);
    tmrRunning.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &SetupActions::Timer1_Timer);
    connect(&tmrRunning, &QTimer::timeout, this, &SetupActions::tmrRunning_Timer);
    // The install caption starts from the setup model's value until the first tmrRunning tick, a
    // second later, reads the real state.
    cmdInstallCaption_ = parts_.ctx.setup.cmdInstallCaption();
    Timer1.start();
    tmrRunning.start();
}

QString SetupActions::serviceName() const {
    return parts_.service.property(9).toString();
}

QString SetupActions::stateCaption(int state) {
    return service::serviceStateCaption(state);
}

void SetupActions::Timer1_Timer() {
    // StartupRefreshDone lets the body run only once; the timer is stopped so it does not tick
    // again.
    if (StartupRefreshDone) return;
    StartupRefreshDone = true;
    parts_.ctx.setup.RefreshGrid();
    cmdStateEnabled_ = true;
    Timer1.stop();
    emit buttonsChanged();
}

void SetupActions::tmrRunning_Timer() {
    const QString name = serviceName();
    const QString state = stateCaption(parts_.operations.ServiceState(name));
    // Compared first, so that an unchanged state causes no repaint.
    bool changed = false;
    if (cmdStateCaption_ != state) {
        cmdStateCaption_ = state;
        changed = true;
    }
    const QString installed = parts_.operations.ServiceInstalled(name)
                                  ? QStringLiteral("Installed")
                                  : QStringLiteral("Not Installed");
    if (cmdInstallCaption_ != installed) {
        cmdInstallCaption_ = installed;
        changed = true;
    }
    if (changed) emit buttonsChanged();
}

void SetupActions::svcMenu_Click(int index) {
    const QString name = serviceName();
    // An index outside 0 to 3 does nothing.
    switch (index) {
        case 0:
            parts_.operations.ServiceStart(name);
            break;
        case 1:
            parts_.operations.ServicePause(name);
            break;
        case 2:
            parts_.operations.ServiceContinue(name);
            break;
        case 3:
            parts_.operations.ServiceStop(name);
            break;
        default:
            break;
    }
}

void SetupActions::setInstallCaption(bool installed) {
    const QString caption =
        installed ? QStringLiteral("Installed") : QStringLiteral("Not Installed");
    if (cmdInstallCaption_ == caption) return;
    cmdInstallCaption_ = caption;
    emit buttonsChanged();
}

SetupActions::InstallOutcome SetupActions::cmdInstall_Click() {
    const QString name = serviceName();
    // The caption is first refreshed from the real installed state, so the choice below does not
    // rest on a caption up to a second old.
    setInstallCaption(parts_.operations.ServiceInstalled(name));
    if (cmdInstallCaption_ != QLatin1String("Installed")) {
        core::SetupModel& setup = parts_.ctx.setup;
        setup.save();
        // Installing writes the hive too: a user who cannot write it has been told so.
        if (!setup.readOnly()) parts_.form.InstallService();
        return InstallOutcome::Done;
    }
    // An installed service that is already stopped goes straight to parts_.service.Call(14). A
    // running one is stopped first, and the short-circuiting || calls ServiceStop only then, so
    // its result decides.
    if (parts_.operations.ServiceState(name) == platform::kServiceStopped ||
        parts_.operations.ServiceStop(name)) {
        parts_.service.Call(14);
        return InstallOutcome::Done;
    }
    return InstallOutcome::StopFailed;
}

bool SetupActions::serviceInstalled() const {
    return parts_.operations.ServiceInstalled(serviceName());
}

bool SetupActions::cmdOK_Click() {
    // restartRunningService processes events while it waits, so a second OK click can re-enter
    // here; restarting_ makes that call return false at once.
    if (restarting_) return false;
    core::AgentContext& ctx = parts_.ctx;
    // The settings are saved whatever the service's state; a service that is not running needs
    // nothing more.
    ctx.setup.save();
    const QString name = serviceName();
    if (parts_.operations.ServiceState(name) != platform::kServiceRunning) return true;
    if (ctx.setup.readOnly()) {
        // Nothing was saved, so there is nothing new for the service to take.
        ctx.LogStatus(
            QStringLiteral("The settings were not saved; the Torvalen service keeps "
                           "running and was not restarted."));
        return true;
    }
    restarting_ = true;
    const service::RestartResult r = service::restartRunningService(parts_, kRestartStopWaitMs);
    restarting_ = false;
    switch (r.outcome) {
        case service::RestartResult::NotRunning:
        case service::RestartResult::Restarted:
            return true;
        case service::RestartResult::StopRefused:
            ctx.LogStatus(QStringLiteral("ERROR: the Torvalen service could not be stopped (%1 "
                                         "%2); it keeps running and was not restarted")
                              .arg(r.code)
                              .arg(platform::syserr::systemErrorMessage(r.code)));
            return false;
        case service::RestartResult::StillStopping: {
            const QString now = stateCaption(r.state);
            ctx.LogStatus(QStringLiteral("ERROR: the Torvalen service did not stop within %1 "
                                         "seconds (its state: %2) and was not started again; "
                                         "once it has stopped, its state button starts it")
                              .arg(kRestartStopWaitMs / 1000)
                              .arg(now.isEmpty() ? QStringLiteral("unknown") : now));
            return false;
        }
        case service::RestartResult::StartFailed:
            // StartFailed leaves the switch to reach the shared message below.
            break;
    }
    ctx.LogStatus(
        QStringLiteral("ERROR: the Torvalen service did not start again; its state "
                       "button starts it"));
    return false;
}

void SetupActions::btnPoll_Click() {
    core::AgentContext& ctx = parts_.ctx;
    // Saving and then calling ConfigLoad makes the poll run on the settings just saved.
    ctx.setup.save();
    ctx.config.ConfigLoad();
    ctx.pollCycle.PollAll();
}

}  // namespace torvalen::ui
