#include "service/AgentMain.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstring>
#include <memory>

#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "service/AgentParts.h"
#include "service/DesktopFrontEnd.h"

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

int runAgent(int argc, char** argv, DesktopFrontEnd* desktop) {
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

    // A user's start may show the setup window: it needs the desktop's application object.
    std::unique_ptr<QCoreApplication> app;
    if (!serviceProcess && desktop && desktop->available())
        app = desktop->createApplication(argc, argv);
    const bool withWindows = app != nullptr;
    if (!app) app = std::make_unique<QCoreApplication>(argc, argv);

    AgentParts parts(env, manager, env.executablePath(), serviceProcess);
    NTService& service = parts.service;
    frmMain& form = parts.form;
    std::unique_ptr<QObject> windows;
    if (withWindows) windows = desktop->attach(parts);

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
    const int rc = app->exec();
    // The service reads as stopped only once its ports are closed and its SMB helpers are
    // gone, so that a start right after the stop finds everything free.
    env.requestStop();
    parts.statusServers.page().listener().Close();
    parts.statusServers.xml().listener().Close();
    env.volumes().shutdown();
    service.finish();
    return rc;
}

}  // namespace torvalen::service
