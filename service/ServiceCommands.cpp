#include "service/ServiceCommands.h"

#include <QDeadlineTimer>
#include <QThread>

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

int installServiceCommand(AgentParts& parts, QTextStream& out, QTextStream& err,
                          bool startsWhenInstalled) {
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
    if (!startsWhenInstalled) {
        out << "The service " << name << " is installed." << Qt::endl;
        return 0;
    }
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

}  // namespace torvalen::service
