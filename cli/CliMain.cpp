#include "cli/CliMain.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <cstdio>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/StatusCheck.h"
#include "platform/Layout.h"
#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "platform/Privileges.h"
#include "platform/SystemdUnitProcess.h"
#include "service/ActivityLog.h"
#include "service/AgentParts.h"

namespace torvalen::cli {

namespace {

CommandLine parseArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return CommandLine::parse(args);
}

// One check of an agent's XML status port: needs no settings, no installation folder and no
// display, and writes nothing but its line.
int runCheck(int argc, char** argv, const StatusCheck::Options& options) {
    QCoreApplication app(argc, argv);
    const StatusCheck::Result r = StatusCheck::evaluate(options, StatusCheck::fetch(options));
    QTextStream(stdout) << r.line << '\n';
    std::fflush(stdout);
    // A host name lookup that the name server never answers still runs on Qt's lookup thread,
    // which the application would wait for on its way out: the check ends here, at its
    // time-out, instead. It holds nothing else that needs an orderly end.
    ::_exit(r.code);
}

// A command on the installation of this executable. Needs no display.
int runCommandProcess(const CommandLine& cl, int argc, char** argv,
                      service::ServiceManagerFactory makeManager) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (cl.commandHelp) {
        out << CommandLine::commandHelpText(cl.mode);
        return kSuccess;
    }
    platform::LinuxEnv env;
    env.layout().applyFileCreationMask();
    // A command that only lists changes nothing by reading: an unparsable hive stays where it
    // is (reported) for the agent or a command that changes settings to keep aside.
    using Mode = CommandLine::Mode;
    if (cl.mode == Mode::Settings || cl.mode == Mode::Resources || cl.mode == Mode::Status ||
        cl.mode == Mode::ResourcesTest) {
        env.setHiveMovesUnparsableAside(false);
    }
    service::CommandEventLog events(env.eventLog(), err);
    env.setEventLog(&events);
    const auto manager = makeManager(env.registry(), env.files(), env.stateFolder());
    QCoreApplication app(argc, argv);
    service::AgentParts parts(env, *manager, env.executablePath(), false);
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    CommandIo io{out, err, in, cl.json};
    // A user who may not reach the settings would only see defaults in their place.
    if (const QString problem = env.accessProblem(); !problem.isEmpty()) return io.fail(problem);
    // Commands that change nothing leave the list file's reports to the agent.
    parts.ctx.config.reportsListFile = cl.mode != Mode::Resources &&
                                       cl.mode != Mode::ResourcesTest &&
                                       cl.mode != Mode::Settings && cl.mode != Mode::Status;
    parts.ctx.config.ConfigLoad();
    const int rc = runCommand(cl, parts, io);
    out.flush();
    err.flush();
    return rc;
}

}  // namespace

bool leanAgentServes(int argc, char** argv) {
    using platform::SystemdUnitProcess;
    const CommandLine cl = parseArguments(argc, argv);
    if (cl.isCommand()) return !SystemdUnitProcess::managesServices();
    switch (cl.mode) {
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

int run(int argc, char** argv, service::ServiceManagerFactory makeManager,
        service::DesktopFrontEnd* desktop) {
    using Mode = CommandLine::Mode;
    const CommandLine cl = parseArguments(argc, argv);
    // Root works on the package's files (in folders the group torvalen may write) as the
    // agent's user, before anything is read and before any other thread runs: the commands for
    // good; installing, removing and a service run by hand for their files only, as they need
    // root for the unit on the system bus. The setup window would need root's display rights:
    // it is for the members of the group instead.
    const platform::Layout layout = platform::Layout::current();
    if (cl.mode == Mode::Setup && layout.packaged && ::geteuid() == 0) {
        QTextStream(stderr) << "torvalen: the setup program does not run as root, who would work "
                               "on files that the members of the group "
                            << platform::packaged::kGroup
                            << " may change; run it as a member of that group (sudo adduser "
                               "USER "
                            << platform::packaged::kGroup
                            << ", then log out and log in again), or use the commands "
                               "'torvalen settings' and 'torvalen resources'\n";
        return 1;
    }
    if (cl.isCommand() || cl.mode == Mode::Install || cl.mode == Mode::Remove ||
        cl.mode == Mode::Service) {
        const QString why =
            platform::actAsAgentUser(layout, cl.isCommand() ? platform::AgentUserDrop::Full
                                                            : platform::AgentUserDrop::FilesOnly);
        if (!why.isEmpty()) {
            QTextStream(stderr) << "torvalen: " << why << '\n';
            return 1;
        }
    }
    if (cl.isCommand()) return runCommandProcess(cl, argc, argv, makeManager);
    switch (cl.mode) {
        case Mode::Help:
            QTextStream(stdout) << CommandLine::help();
            return 0;
        case Mode::Version:
            QTextStream(stdout) << CommandLine::version();
            return 0;
        case Mode::UsageError: {
            QTextStream err(stderr);
            err << "torvalen: " << cl.error << '\n' << CommandLine::commandUsage(cl.usageOf);
            if (cl.usageOf == Mode::Setup) {
                err << "Try 'torvalen --help' for more information.\n";
            } else {
                CommandLine named;
                named.mode = cl.usageOf;
                err << "Try 'torvalen " << named.commandName()
                    << " --help' for more information.\n";
            }
            return kUsage;
        }
        case Mode::CheckError:
            QTextStream(stdout) << "TORVALEN UNKNOWN - " << cl.error << '\n';
            return StatusCheck::Unknown;
        case Mode::Check:
            return runCheck(argc, argv, cl.check);
        case Mode::Service:
            return service::runAgent(argc, argv, service::AgentMode::Service, makeManager, desktop);
        case Mode::Install:
            return service::runAgent(argc, argv, service::AgentMode::Install, makeManager, desktop);
        case Mode::Remove:
            return service::runAgent(argc, argv, service::AgentMode::Remove, makeManager, desktop);
        default:
            return service::runAgent(argc, argv, service::AgentMode::Setup, makeManager, desktop);
    }
}

}  // namespace torvalen::cli
