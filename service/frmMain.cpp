/*
 * Runs the start-up of the process and handles the service's events. Form_Load loads the
 * configuration, then does one of three things: it connects the process to the service control,
 * shows the setup window, or ends when another instance holds the installation. Once the service
 * starts, HandleStart logs the banner and begins the agent report, which each finished poll cycle
 * refreshes. It also arms Timer1, whose first tick starts the status servers. Control codes are
 * limited to one log line a minute through controlLogged_, controlFlush_ and the counters, and
 * HandleStop flushes any pending count before the program ends.
 */
#include "service/frmMain.h"

#include <QCoreApplication>
#include <QTextStream>
#include <exception>
#include <new>

#include "core/AgentContext.h"
#include "core/AgentReport.h"
#include "platform/ProductInfo.h"
#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "service/NTService.h"
#include "service/ServiceMain.h"

namespace torvalen::service {

frmMain::frmMain(core::AgentContext& ctx, NTService& service, ServiceMain& operations,
                 platform::ServiceManager& manager, QObject* parent)
    : QObject(parent), Service(service), ctx_(ctx), operations_(operations), manager_(manager) {
    Timer1.setInterval(2000);
    Timer1.setSingleShot(false);
    // Timer1 repeats, but Timer1_Timer stops it on its first tick. The servers therefore start
    // once, about 2000 ms after Timer1.start().
    QObject::connect(&Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    // Cycles that finish before HandleStart sets reporting_ write nothing, and so does every cycle
    // in a process that is not the service.
    QObject::connect(&ctx_.pollCycle, &core::PollCycle::cycleFinished, this, [this] {
        if (reporting_) writeAgentReport(true);
    });
    controlFlush_.setSingleShot(true);
    QObject::connect(&controlFlush_, &QTimer::timeout, this, [this] { flushControls(); });
    // Registers this object as the receiver of the Service_* events below.
    Service.setEvents(this);
}

void frmMain::writeAgentReport(bool withCycle) {
    core::AgentReport report;
    report.pid = QCoreApplication::applicationPid();
    report.startedMs = startedMs_;
    if (withCycle) report.cycle = ctx_.lastCycle;
    const QString path = platform::stateFile(ctx_.env, QLatin1String(core::AgentReport::kFileName));
    const platform::PlatformError e =
        ctx_.env.files().writeAtomically(path, report.format(), ctx_.env.fileMode(0644));
    // Said once until it works again.
    const QString problem = e.ok() ? QString() : e.message;
    // A problem is logged only when it differs from the last one. A refused write logs the message
    // alone; any other failure adds the path. Success stores an empty problem, so the next failure
    // is logged again.
    if (!problem.isEmpty() && problem != reportProblem_ && e.refused) {
        ctx_.LogStatus(QStringLiteral("WARNING ") + problem);
    } else if (!problem.isEmpty() && problem != reportProblem_) {
        ctx_.LogStatus(QStringLiteral("WARNING the service's state for the command line cannot "
                                      "be written to %1: %2")
                           .arg(path, problem));
    }
    reportProblem_ = problem;
}

bool frmMain::anotherInstanceRunning() {
    return manager_.anotherInstanceRunning();
}

void frmMain::Form_Load() {
    // The configuration is loaded before any branch, so the service and the setup program both
    // start with the stored settings.
    ctx_.config.ConfigLoad();
    const QString name = Service.property(9).toString();
    if (Service.serviceProcess()) {
        // Started to be the service: by the service manager, or by hand in a terminal.
        Service.Call(16);
        return;
    }
    // Not started as the service: the setup program, which never becomes the service. While
    // the service manager has the service running (or starting, pausing, paused, stopping) it
    // is the setup program beside the service, whichever user runs either.
    if (operations_.ServiceInstalled(name) &&
        operations_.ServiceState(name) != platform::kServiceStopped)
        return ShowSetupWindow();
    // Reached only when the service is not installed or is stopped. The single-instance check is
    // made only here, so a setup program beside a running service is never refused.
    if (anotherInstanceRunning()) {
        QTextStream(stderr) << "Torvalen: another instance of the program (the setup program, or "
                               "an agent run by hand) is running for this installation; this "
                               "one ends."
                            << Qt::endl;
        // Exit code 0: finding another instance is not treated as an error.
        return endProcess(0);
    }
    ShowSetupWindow();
}

QString frmMain::setupWindowUnavailableText(const QString& executable) {
    return QStringLiteral(
               "Torvalen: the setup program needs a desktop session (DISPLAY or "
               "WAYLAND_DISPLAY); to run the agent without one, start \"%1 --service\" "
               "(in a terminal it runs in the foreground and Ctrl-C stops it). Without a "
               "desktop, \"%1 resources\" and \"%1 settings\" set it up (\"%1 --help\").")
        .arg(executable);
}

void frmMain::ShowSetupWindow() {
    if (showSetupWindow_) {
        // interactive_ is set before the window opens, so isInteractive is already true while the
        // show callback runs.
        interactive_ = true;
        showSetupWindow_();
        return;
    }
    QTextStream err(stderr);
    err << setupWindowUnavailableText(ctx_.env.executablePath()) << Qt::endl;
    endProcess(1);
}

void frmMain::endProcess(int code) {
    // QCoreApplication::exit does nothing while no event loop runs. ended_ and exitCode_ let a
    // caller that has not entered the loop yet end the process itself.
    ended_ = true;
    exitCode_ = code;
    QCoreApplication::exit(code);
}

void frmMain::reportFailure(const char* where, const std::function<void()>& work) {
    // Only std::exception and its subclasses are caught. std::bad_alloc is tested first because it
    // derives from std::exception, and anything else propagates. For example, a failing start logs
    // "ERROR start[7] Out of memory".
    try {
        work();
    } catch (const std::bad_alloc&) {
        ctx_.LogStatus(QStringLiteral("ERROR %1[7] Out of memory").arg(QLatin1String(where)));
    } catch (const std::exception& e) {
        ctx_.LogStatus(QStringLiteral("ERROR %1[51] %2")
                           .arg(QLatin1String(where), QString::fromLocal8Bit(e.what())));
    }
}

void frmMain::HandleStart() {
    ctx_.LogStatus(QStringLiteral("%1 v%2.%3.%4\r\nWeb Port(%5), Net Port(%6)")
                       .arg(QLatin1String(product::kDisplayName))
                       .arg(product::kVersionMajor)
                       .arg(product::kVersionMinor)
                       .arg(product::kVersionRevision)
                       .arg(ctx_.config.WebPort)
                       .arg(ctx_.config.NetPort));
    // From now on `torvalen status` reads this service's state.
    startedMs_ = ctx_.env.clock().now().toMSecsSinceEpoch();
    // reporting_ is set before the first write so that poll cycles from now on refresh the report.
    // The first write carries no cycle, which the status command shows as a null lastCycle.
    reporting_ = true;
    writeAgentReport(false);
    // WatchMounts: the mounts watched, and each that appears or goes, go to the event log.
    ctx_.mounts.startWatching();
    // The status servers are not started here but on Timer1's first tick, two seconds later.
    Timer1.start();
}

void frmMain::HandleStop() {
    // Waits already running (a measurement, the mail session) give up at once.
    ctx_.env.requestStop();
    // requestStop runs outside the guarded block, so running waits are told to stop even if the
    // work below throws.
    reportFailure("stop", [this] {
        // Pending control codes are logged before "Service Stopped", which keeps the log in order.
        flushControls();
        ctx_.LogStatus(QStringLiteral("Service Stopped"));
        if (closeOtherWindows_)
            closeOtherWindows_();
        else
            endProcess(0);  // the setup window, always loaded, ends the program as it closes
    });
}

void frmMain::Timer1_Timer() {
    Timer1.stop();
    // Without status servers in the context the tick does nothing, and since the timer is already
    // stopped, nothing retries.
    if (!ctx_.statusServers) return;
    ctx_.statusServers->WebInit();
    ctx_.statusServers->NetInit();
}

qint32 frmMain::InstallService() {
    // The service's entries are written to the settings hive: one writer at a time.
    core::SettingsLock lock(ctx_);
    if (!lock.ok()) {
        ctx_.LogStatus(QStringLiteral("ERROR install: ") + lock.error());
        // A lock failure returns kAccessDenied without touching the service control.
        return platform::syserr::kAccessDenied;
    }
    Service.setProperty(1, QString());
    Service.setProperty(7, QString());
    Service.setProperty(10, 2);
    Service.setProperty(6, false);
    const qint32 rc = Service.Call(11);
    if (rc != 0) {
        QString reason = platform::syserr::systemErrorMessage(rc);
        // rc is the manager's code; only kAccessDenied gets the extra hint about root.
        if (rc == platform::syserr::kAccessDenied)
            reason += QStringLiteral(" Installing the service needs root.");
        ctx_.LogStatus(QStringLiteral("ERROR install[%1] %2").arg(rc).arg(reason));
    }
    // The Description is written even when rc is nonzero.
    ctx_.registry.RegistryStoreValue(platform::kHkeyLocalMachine,
                                     QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\") +
                                         QLatin1String(product::kServiceName),
                                     QStringLiteral("Description"),
                                     QLatin1String(product::kDescription), platform::kRegSz);
    return rc;
}

void frmMain::Service_Start(bool& Success) {
    // Success is always true. A failure in HandleStart is logged by reportFailure and is not
    // reported to the service manager.
    Success = true;
    ctx_.IsInteractive = false;
    reportFailure("start", [this] { HandleStart(); });
}

void frmMain::Service_Pause(bool& Success) {
    Success = true;
    reportFailure("pause", [this] { ctx_.LogStatus(QStringLiteral("Service Paused")); });
}

void frmMain::Service_Continue(bool& Success) {
    Success = true;
    reportFailure("cont", [this] { ctx_.LogStatus(QStringLiteral("Service Resumed")); });
}

void frmMain::Service_Stop() {
    HandleStop();
}

void frmMain::Service_Reload() {
    ctx_.LogStatus(
        QStringLiteral("Service Reload Requested: the settings are read again at the "
                       "next poll cycle"));
}

void frmMain::Service_Control(qint32 Event) {
    constexpr qint64 kMinuteMs = 60000;
    // Example: a line is logged at t=0 s. A code at t=20 s is counted and arms controlFlush_ for
    // 40000 ms, and further codes only raise the count. At t=60 s, flushControls logs the count
    // with the last code and restarts the minute, so a code at t=61 s is counted again.
    if (controlLogged_.isValid() && controlLogged_.elapsed() < kMinuteMs) {
        // A flood of codes (the service's own, or any value sent with the control signal)
        // costs one line a minute.
        ++controlsCounted_;
        lastControl_ = Event;
        if (!controlFlush_.isActive())
            controlFlush_.start(static_cast<int>(kMinuteMs - controlLogged_.elapsed()));
        return;
    }
    // Without an error state of its own the line carries number 0 and an empty description.
    ctx_.LogStatus(QStringLiteral("ERROR Service_Control(%1) [0] ").arg(Event));
    // The minute starts at this line, so a code arriving 60 s or more after it is logged directly.
    controlLogged_.start();
}

void frmMain::flushControls() {
    // Stopped first because HandleStop also calls this while the timer may still be pending.
    controlFlush_.stop();
    // With nothing counted the minute is not restarted, so the next code is logged at once.
    if (controlsCounted_ == 0) return;
    ctx_.LogStatus(QStringLiteral("ERROR Service_Control(%1) [0] %2 control codes in the last "
                                  "minute, the last of them shown")
                       .arg(lastControl_)
                       .arg(controlsCounted_));
    controlsCounted_ = 0;
    controlLogged_.start();
}

}  // namespace torvalen::service
