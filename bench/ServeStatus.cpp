// Runs the agent's status servers (service mode) over N resources in a temporary installation,
// for load tests of the status page. Prints "READY <web port> <XML port> <page bytes>" once both
// listen, and ends by itself after the given number of seconds. SIGUSR1 runs ten poll cycles
// and then prints "CYCLES <total cycles run>". The resources are folders of their own in the
// temporary installation, so a cycle measures real paths.
//   serve_status [resources=10] [seconds=60]
#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "platform/ProcessMemory.h"
#include "platform/SignalPipe.h"
#include "servers/StatusPage.h"
#include "servers/StatusServers.h"

namespace {

// A free port that fits the 16-bit port settings.
quint16 freePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    torvalen::platform::keepHeapSmall();  // as the agent does
    QCoreApplication app(argc, argv);
    const int resources = argc > 1 ? std::atoi(argv[1]) : 10;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    QTemporaryDir dir;
    if (!dir.isValid() || resources < 0 || resources > 32767 || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "usage: serve_status [resources 0..32767] [seconds 1..3600]\n");
        return 2;
    }
    QByteArray list;
    for (int i = 1; i <= resources; ++i) {
        const QString folder = dir.path() + QStringLiteral("/r%1").arg(i, 5, 10, QChar('0'));
        QDir().mkpath(folder);
        list += QStringLiteral("\"%1{CR}Volume %2{CR}0\"\r\n").arg(folder).arg(i).toUtf8();
    }
    torvalen::platform::LinuxEnv env(dir.path());
    env.files().writeAtomically(dir.path() + QStringLiteral("/Torvalen.unc"), list, 0600);

    torvalen::core::AgentContext ctx(env);
    const quint16 web = freePort();
    const quint16 net = freePort();
    ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("WebPort"), int(web));
    ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("NetPort"), int(net));
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    ctx.setup.keepGridRows(false);  // as the service does
    torvalen::servers::StatusServers servers(ctx);
    ctx.pollCycle.PollAll();
    servers.WebInit();
    servers.NetInit();
    ctx.pollCycle.PollAll();  // the XML port now serves the document, not the ready text
    if (servers.page().server().State() != torvalen::platform::TcpSocket::sckListening) {
        std::fprintf(stderr, "web server did not start\n");
        return 1;
    }
    std::printf("READY %u %u %lld\n", unsigned(web), unsigned(net),
                static_cast<long long>(torvalen::servers::BuildStatusPage(ctx).size()));
    std::fflush(stdout);
    // SIGTERM from the driving script ends the event loop, so the temporary folder is removed.
    torvalen::platform::SignalPipe stopSignals;
    stopSignals.catchSignal(SIGTERM);
    stopSignals.catchSignal(SIGUSR1);
    int cycles = 1;
    stopSignals.deliver([&](int signo, int) {
        if (signo != SIGUSR1) return QCoreApplication::quit();
        for (int i = 0; i < 10; ++i, ++cycles)
            ctx.pollCycle.PollAll();
        std::printf("CYCLES %d\n", cycles);
        std::fflush(stdout);
    });
    // Memory a cycle or a run of requests used goes back to the system every second, as the
    // agent does.
    QTimer memoryKeeper;
    QObject::connect(&memoryKeeper, &QTimer::timeout,
                     [] { torvalen::platform::releaseFreeMemory(64 * 1024); });
    memoryKeeper.start(1000);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
