#include "service/AgentMain.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "service/ActivityLog.h"
#include "service/AgentParts.h"
#include "service/DesktopFrontEnd.h"
#include "service/ServiceCommands.h"

namespace torvalen::service {

namespace {

// Free heap the agent keeps before it gives memory back to the system.
constexpr qint64 kMemorySlackBytes = 64 * 1024;

}  // namespace

int runAgent(int argc, char** argv, AgentMode mode, ServiceManagerFactory makeManager,
             DesktopFrontEnd* desktop) {
    const bool serviceProcess = mode == AgentMode::Service;

    platform::LinuxEnv env;
    env.layout().applyFileCreationMask();
    const auto managerOwner = makeManager(env.registry(), env.files(), env.stateFolder());
    platform::ServiceManager& manager = *managerOwner;
    // First of all, so that a stop request arriving during start-up is not fatal.
    if (serviceProcess) manager.catchControls();

    if (mode == AgentMode::Install || mode == AgentMode::Remove) {
        QTextStream out(stdout);
        QTextStream err(stderr);
        CommandEventLog events(env.eventLog(), err);
        env.setEventLog(&events);
        QCoreApplication app(argc, argv);
        AgentParts parts(env, manager, env.executablePath(), false);
        return mode == AgentMode::Install
                   ? installServiceCommand(parts, out, err, env.layout().packaged)
                   : removeServiceCommand(parts, out, err);
    }

    // A user's start may show the setup window: it needs the desktop's application object.
    std::unique_ptr<QCoreApplication> app;
    if (!serviceProcess && desktop && desktop->available())
        app = desktop->createApplication(argc, argv);
    const bool withWindows = app != nullptr;
    if (!app) app = std::make_unique<QCoreApplication>(argc, argv);

    AgentParts parts(env, manager, env.executablePath(), serviceProcess);
    NTService& service = parts.service;
    frmMain& form = parts.form;
    // Without the setup window nobody reads its grid: a long list is not kept twice.
    parts.ctx.setup.keepGridRows(withWindows);
    parts.ctx.config.trackChanges(withWindows);
    std::unique_ptr<QObject> windows;
    if (withWindows) windows = desktop->attach(parts);
    // What a poll cycle or a run of requests used goes back to the system soon after: between
    // bursts the agent holds only what it keeps.
    QTimer memoryKeeper;
    memoryKeeper.setTimerType(Qt::CoarseTimer);
    QObject::connect(&memoryKeeper, &QTimer::timeout,
                     [] { platform::releaseFreeMemory(kMemorySlackBytes); });
    memoryKeeper.start(1000);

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
        // Written as bytes: a text stream would bring in Qt's locale code and tables, resident
        // for as long as the service runs, for one line.
        const QByteArray line =
            QByteArray("Torvalen ") + product::kVersionText + " runs as the service " +
            product::kServiceName + " in the foreground (process " +
            QByteArray::number(QCoreApplication::applicationPid()) +
            "); Ctrl-C stops it. Event log: " +
            platform::logFile(env, QStringLiteral("eventlog.jsonl")).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    const int rc = app->exec();
    // The service reads as stopped only once its ports are closed and its SMB helpers are
    // gone, so that a start right after the stop finds everything free.
    env.requestStop();
    parts.statusServers.page().server().CloseListener();
    parts.statusServers.xml().server().CloseListener();
    parts.statusServers.metrics().CloseListener();
    env.volumes().shutdown();
    service.finish();
    return rc;
}

}  // namespace torvalen::service
