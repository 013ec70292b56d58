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

QString failure(qint32 code) {
    QString text = platform::syserr::systemErrorMessage(code);
    if (code == platform::syserr::kAccessDenied) text += QStringLiteral(" This step needs root.");
    return text + QStringLiteral(" (") + QString::number(code) + QLatin1Char(')');
}

}  // namespace

int installServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err) {
    parts.ctx.config.ConfigLoad();
    const QString name = serviceName(parts);
    if (parts.operations.ServiceInstalled(name)) {
        out << "The service " << name << " is installed already." << Qt::endl;
        return 0;
    }
    const qint32 rc = parts.form.InstallService();
    if (rc != 0 || !parts.operations.ServiceInstalled(name)) {
        err << "torvalen: the service " << name << " was not installed: " << failure(rc)
            << Qt::endl;
        return 1;
    }
    out << "The service " << name << " is installed." << Qt::endl;
    return 0;
}

int removeServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err, int stopWaitMs) {
    parts.ctx.config.ConfigLoad();
    const QString name = serviceName(parts);
    if (!parts.operations.ServiceInstalled(name)) {
        out << "The service " << name << " is not installed." << Qt::endl;
        return 0;
    }
    if (parts.operations.ServiceState(name) != platform::kServiceStopped) {
        parts.operations.ServiceStop(name);
        QDeadlineTimer deadline(stopWaitMs);
        while (parts.operations.ServiceState(name) != platform::kServiceStopped &&
               !deadline.hasExpired()) {
            QThread::msleep(100);
        }
        if (parts.operations.ServiceState(name) != platform::kServiceStopped) {
            err << "torvalen: the service " << name << " did not stop; it was not removed."
                << Qt::endl;
            return 1;
        }
    }
    const qint32 rc = parts.service.Call(14);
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

RestartOutcome restartRunningService(AgentParts& parts, int stopWaitMs) {
    core::AgentContext& ctx = parts.ctx;
    ServiceMain& ops = parts.operations;
    const QString name = serviceName(parts);
    if (ops.ServiceState(name) != platform::kServiceRunning) return RestartOutcome::NotRunning;

    ctx.LogStatus(QStringLiteral("Stopping Torvalen service..."));
    ops.ServiceStop(name);
    // The service stops when it has handled the request; starting it before that is refused.
    const QDeadlineTimer deadline(stopWaitMs);
    for (int round = 0; round < stopWaitMs / 50 + 1; ++round) {
        if (ops.ServiceState(name) == platform::kServiceStopped) break;
        if (deadline.hasExpired()) {
            ctx.LogStatus(QStringLiteral("WARNING: the Torvalen service did not stop within %1 "
                                         "seconds")
                              .arg(stopWaitMs / 1000));
            break;
        }
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    ctx.LogStatus(QStringLiteral("Starting Torvalen service..."));
    return ops.ServiceStart(name) ? RestartOutcome::Restarted : RestartOutcome::StartFailed;
}

}  // namespace torvalen::service
