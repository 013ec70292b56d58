/*
 * Runs the command-line install and remove steps, words service states for the setup window, and
 * restarts a running service after a save. Each step reads the service name from property 9 of the
 * service control. Install and remove check the installed state before acting, so repeating either
 * step is reported as done. Removal and restart both ask the service to stop and poll its state
 * until it is stopped or the wait runs out.
 */
#include "service/ServiceCommands.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "service/AgentParts.h"

namespace torvalen::service {

namespace {

QString serviceName(AgentParts& parts) {
    return parts.service.property(9).toString();
}

// Builds the text for a failed step from the system message, a root hint for the access-denied
// code, and the code in parentheses.
QString failure(qint32 code) {
    QString text = platform::syserr::systemErrorMessage(code);
    if (code == platform::syserr::kAccessDenied) text += QStringLiteral(" This step needs root.");
    return text + QStringLiteral(" (") + QString::number(code) + QLatin1Char(')');
}

}  // namespace

int installServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err,
                          bool startsWhenInstalled) {
    parts.ctx.config.ConfigLoad();
    const QString name = serviceName(parts);
    if (parts.operations.ServiceInstalled(name)) {
        out << "The service " << name << " is installed already." << Qt::endl;
        return 0;
    }
    // Installs through the window's own install step. Success needs both a zero code and the
    // service then showing as installed, so a zero code with no service still fails and reports
    // code 0.
    const qint32 rc = parts.form.InstallService();
    if (rc != 0 || !parts.operations.ServiceInstalled(name)) {
        err << "torvalen: the service " << name << " was not installed: " << failure(rc)
            << Qt::endl;
        return 1;
    }
    if (!startsWhenInstalled) {
        out << "The service " << name << " is installed." << Qt::endl;
        return 0;
    }
    // The manager is opened before the start, and the first nonzero code of the two is reported.
    qint32 started = parts.manager.openManager();
    if (started == 0) started = parts.manager.start(name);
    if (started != 0) {
        err << "torvalen: the service " << name
            << " is installed but did not start: " << failure(started) << Qt::endl;
        return 1;
    }
    out << "The service " << name << " is installed and started." << Qt::endl;
    return 0;
}

int removeServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err, int stopWaitMs) {
    parts.ctx.config.ConfigLoad();
    const QString name = serviceName(parts);
    if (!parts.operations.ServiceInstalled(name)) {
        out << "The service " << name << " is not installed." << Qt::endl;
        return 0;
    }
    // Any state other than stopped, pending ones included, triggers a stop. The stop's own result
    // is not used; only the polled state decides.
    if (parts.operations.ServiceState(name) != platform::kServiceStopped) {
        parts.operations.ServiceStop(name);
        // Polls every 100 ms and blocks the thread meanwhile; the default 30000 ms allows about
        // 300 polls.
        QDeadlineTimer deadline(stopWaitMs);
        while (parts.operations.ServiceState(name) != platform::kServiceStopped &&
               !deadline.hasExpired()) {
            QThread::msleep(100);
        }
        // The state is read again after the loop, since the service may have stopped during the
        // last sleep.
        if (parts.operations.ServiceState(name) != platform::kServiceStopped) {
            err << "torvalen: the service " << name << " did not stop; it was not removed."
                << Qt::endl;
            return 1;
        }
    }
    qint32 rc = 0;
    {
        // The service's entries leave the settings hive: one writer at a time.
        core::SettingsLock lock(parts.ctx);
        if (!lock.ok()) {
            err << "torvalen: " << lock.error() << Qt::endl;
            return 1;
        }
        // 14 is the remove method. The lock is released at the closing brace, before any message
        // is written.
        rc = parts.service.Call(14);
    }
    if (rc != 0) {
        err << "torvalen: the service " << name << " was not removed: " << failure(rc) << Qt::endl;
        return 1;
    }
    out << "The service " << name << " is removed." << Qt::endl;
    return 0;
}

QString serviceStateCaption(int state) {
    switch (state) {
        case platform::kServiceStopped:
            return QStringLiteral("Stopped");
        case platform::kServiceStartPending:
            return QStringLiteral("Start Pend");
        case platform::kServiceStopPending:
            return QStringLiteral("Stop Pend");
        case platform::kServiceRunning:
            return QStringLiteral("Running");
        case platform::kServiceContinuePending:
            return QStringLiteral("Continuing");
        case platform::kServicePausePending:
            return QStringLiteral("Pause Pend");
        case platform::kServicePaused:
            return QStringLiteral("Paused");
        default:
            return QString();
    }
}

RestartResult restartRunningService(AgentParts& parts, int stopWaitMs) {
    core::AgentContext& ctx = parts.ctx;
    ServiceMain& ops = parts.operations;
    const QString name = serviceName(parts);
    RestartResult r;
    // Any state other than running, paused included, returns NotRunning with nothing done.
    if (ops.ServiceState(name) != platform::kServiceRunning) return r;

    ctx.LogStatus(QStringLiteral("Stopping Torvalen service..."));
    if (const qint32 refused = ops.ServiceStopResult(name); refused != 0) {
        r.outcome = RestartResult::StopRefused;
        r.code = refused;
        return r;
    }
    // The service stops when it has handled the request; starting it before that is refused.
    const QDeadlineTimer deadline(stopWaitMs);
    int state = ops.ServiceState(name);
    // Waits in 50 ms steps on a local event loop so the caller's events keep being processed. The
    // round count also bounds the loop: 1000 ms gives at most 21 rounds.
    for (int round = 0; round < stopWaitMs / 50 + 1; ++round) {
        if (state == platform::kServiceStopped || deadline.hasExpired()) break;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        state = ops.ServiceState(name);
    }
    if (state != platform::kServiceStopped) {
        r.outcome = RestartResult::StillStopping;
        r.state = state;
        return r;
    }
    ctx.LogStatus(QStringLiteral("Starting Torvalen service..."));
    // ServiceStart gives only success or failure, so code stays 0 for StartFailed.
    r.outcome = ops.ServiceStart(name) ? RestartResult::Restarted : RestartResult::StartFailed;
    return r;
}

}  // namespace torvalen::service
