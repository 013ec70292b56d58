#include "service/AgentMain.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <memory>

#include "platform/LinuxEnv.h"
#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "platform/SystemdUnitProcess.h"
#include "servers/StatusCheck.h"
#include "service/AgentParts.h"
#include "service/CommandLine.h"
#include "service/DesktopFrontEnd.h"
#include "service/ServiceCommands.h"

namespace torvalen::service {

namespace {

// Free heap the agent keeps before it gives memory back to the system.
constexpr qint64 kMemorySlackBytes = 64 * 1024;

// One check of an agent's XML status port: needs no settings, no installation folder and no
// display, and writes nothing but its line.
int runCheck(int argc, char** argv, const servers::StatusCheck::Options& options) {
    QCoreApplication app(argc, argv);
    const servers::StatusCheck::Result r =
        servers::StatusCheck::evaluate(options, servers::StatusCheck::fetch(options));
    QTextStream(stdout) << r.line << '\n';
    return r.code;
}

CommandLine parseArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return CommandLine::parse(args);
}

}  // namespace

bool leanAgentServes(int argc, char** argv) {
    using platform::SystemdUnitProcess;
    switch (parseArguments(argc, argv).mode) {
        case CommandLine::Mode::Setup:
            return false;
        case CommandLine::Mode::Install:
        case CommandLine::Mode::Remove:
            return !SystemdUnitProcess::managesServices();
        case CommandLine::Mode::Service:
            return !SystemdUnitProcess::managesServices() || SystemdUnitProcess::startedForUnit();
        default:
            return true;
    }
}

int runAgent(int argc, char** argv, ServiceManagerFactory makeManager, DesktopFrontEnd* desktop) {
    const CommandLine cl = parseArguments(argc, argv);
    switch (cl.mode) {
        case CommandLine::Mode::Help:
            QTextStream(stdout) << CommandLine::help();
            return 0;
        case CommandLine::Mode::Version:
            QTextStream(stdout) << CommandLine::version();
            return 0;
        case CommandLine::Mode::UsageError:
            QTextStream(stderr) << "torvalen: " << cl.error << '\n'
                                << CommandLine::usage()
                                << "Try 'torvalen --help' for more information.\n";
            return 2;
        case CommandLine::Mode::CheckError:
            QTextStream(stdout) << "TORVALEN UNKNOWN - " << cl.error << '\n';
            return servers::StatusCheck::Unknown;
        case CommandLine::Mode::Check:
            return runCheck(argc, argv, cl.check);
        case CommandLine::Mode::Setup:
        case CommandLine::Mode::Service:
        case CommandLine::Mode::Install:
        case CommandLine::Mode::Remove:
            break;
    }
    const bool serviceProcess = cl.mode == CommandLine::Mode::Service;

    platform::LinuxEnv env;
    env.layout().applyFileCreationMask();
    const auto managerOwner = makeManager(env.registry(), env.files(), env.stateFolder());
    platform::ServiceManager& manager = *managerOwner;
    // First of all, so that a stop request arriving during start-up is not fatal.
    if (serviceProcess) manager.catchControls();

    if (cl.mode == CommandLine::Mode::Install || cl.mode == CommandLine::Mode::Remove) {
        QCoreApplication app(argc, argv);
        AgentParts parts(env, manager, env.executablePath(), false);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return cl.mode == CommandLine::Mode::Install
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
        QTextStream(stdout) << "Torvalen " << product::kVersionText << " runs as the service "
                            << product::kServiceName << " in the foreground (process "
                            << QCoreApplication::applicationPid()
                            << "); Ctrl-C stops it. Event log: "
                            << platform::logFile(env, QStringLiteral("eventlog.jsonl")) << Qt::endl;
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
