#include "service/AgentMain.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstring>
#include <memory>

#include "core/AgentContext.h"
#include "mail/MailSubsystem.h"
#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "servers/StatusServers.h"
#include "service/ActivityLog.h"
#include "service/NTService.h"
#include "service/ServiceMain.h"
#include "service/frmMain.h"

namespace torvalen::service {

namespace {

bool parseArguments(int argc, char** argv, bool* serviceProcess) {
    *serviceProcess = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--service") == 0)
            *serviceProcess = true;
        else
            return false;
    }
    return true;
}

}  // namespace

int runAgent(int argc, char** argv) {
    bool serviceProcess = false;
    if (!parseArguments(argc, argv, &serviceProcess)) {
        QTextStream(stderr) << "usage: torvalen [--service]\n"
                               "  without arguments: the setup program\n"
                               "  --service: the agent as the service (in a terminal: in the "
                               "foreground, Ctrl-C stops it)\n";
        return 2;
    }

    platform::LinuxEnv env;
    platform::LinuxServiceManager manager(env.registry(), env.files(), env.applicationFolder());
    // First of all, so that a stop request arriving during start-up is not fatal.
    if (serviceProcess) manager.catchControls();

    QCoreApplication app(argc, argv);
    core::AgentContext ctx(env);
    ActivityLog activityLog(ctx);
    ctx.statusLog = &activityLog;
    ServiceMain operations(ctx, manager, activityLog);
    NTService service(manager, operations, env.executablePath());
    service.setServiceProcess(serviceProcess);
    ctx.serviceControl = &service;
    // The mail settings load and save with the configuration; alert cycles send the alert mail.
    mail::MailSubsystem mail(ctx);

    // The status page (WebInit; with it the poll timer) and the XML status port (NetInit),
    // installed into the context before the configuration is first loaded.
    auto statusServers = std::make_unique<servers::StatusServers>(ctx);

    frmMain form(ctx, service, operations, manager);
    form.Form_Load();
    if (form.ended()) return form.exitCode();

    if (!service.isConnected() && !form.isInteractive()) {
        // Not the service and no window: the process has nothing to do.
        const qint32 code = service.connectResult();
        if (!serviceProcess) return 0;
        QTextStream(stderr) << "Torvalen: cannot run as the service " << product::kServiceName
                            << ": " << platform::syserr::systemErrorMessage(code) << " (" << code
                            << ")\n";
        return 1;
    }
    if (service.isForeground()) {
        QTextStream(stdout) << "Torvalen " << product::kVersionText << " runs as the service "
                            << product::kServiceName << " in the foreground (process "
                            << QCoreApplication::applicationPid()
                            << "); Ctrl-C stops it. Event log: "
                            << platform::appFile(env, QStringLiteral("eventlog.jsonl")) << Qt::endl;
    }
    const int rc = app.exec();
    // The service reads as stopped only once its ports are closed and its SMB helpers are
    // gone, so that a start right after the stop finds everything free.
    env.requestStop();
    statusServers.reset();
    env.volumes().shutdown();
    service.finish();
    return rc;
}

}  // namespace torvalen::service
