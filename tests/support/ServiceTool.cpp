// Runs one of the service control operations the setup window uses, for checks that drive an
// installed agent from outside (the systemd check runs it inside its container).
//   torvalen_service_tool <application folder> | packaged
//                         state | installed | start | stop | pause | continue | control <code>
// `packaged` acts on the Debian package's installation (its standard folders and shipped unit).
// Prints the operation's result (the state code, or 1/0 for true/false) and exits 0, or 64
// for a wrong command line.
#include <QCoreApplication>
#include <cstdio>

#include "platform/LinuxEnv.h"
#include "platform/ProductInfo.h"
#include "platform/systemd/SystemdServiceManager.h"
#include "service/AgentParts.h"

using namespace torvalen;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) return 64;
    const platform::Layout layout = args[1] == QLatin1String("packaged")
                                        ? platform::Layout::packagedInstallation()
                                        : platform::Layout::portable(args[1]);
    layout.applyFileCreationMask();
    platform::LinuxEnv env(layout);
    auto manager = platform::makeServiceManager(env.registry(), env.files(), layout);
    service::AgentParts parts(env, *manager, layout.programPath(QStringLiteral("torvalen")), false);
    service::ServiceMain& ops = parts.operations;
    const QString name = QString::fromLatin1(product::kServiceName);
    const QString op = args[2];
    long result;
    if (op == QLatin1String("state")) {
        result = ops.ServiceState(name);
    } else if (op == QLatin1String("installed")) {
        result = ops.ServiceInstalled(name);
    } else if (op == QLatin1String("start")) {
        result = ops.ServiceStart(name);
    } else if (op == QLatin1String("stop")) {
        result = ops.ServiceStop(name);
    } else if (op == QLatin1String("pause")) {
        result = ops.ServicePause(name, nullptr);
    } else if (op == QLatin1String("continue")) {
        result = ops.ServiceContinue(name, nullptr);
    } else if (op == QLatin1String("control") && args.size() == 4) {
        result = manager->control(name, args[3].toUInt()) == 0;
    } else {
        return 64;
    }
    std::printf("%ld\n", result);
    return 0;
}
