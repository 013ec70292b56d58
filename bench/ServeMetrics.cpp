// Runs the agent's status servers (service mode) over N resources in a temporary installation,
// with or without the metrics endpoint, for load and memory measurements. One poll cycle runs
// before serving. Prints "READY <metrics port or 0> <metrics page bytes> <status page port>
// <XML port>" once listening, and
// ends by itself after the given number of seconds (or on SIGTERM). With a certificate and key
// (PEM) the endpoint speaks HTTPS, and with USER:PASSWORD it asks for basic auth of that user
// (the password hashed here with libxcrypt's yescrypt).
//   serve_metrics [resources=10] [seconds=60] [metrics=1] [CERT KEY [USER:PASSWORD]]
#include <crypt.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/AgentContext.h"
#include "platform/Layout.h"
#include "platform/LinuxEnv.h"
#include "platform/SignalPipe.h"
#include "servers/MetricsPage.h"
#include "servers/StatusServers.h"
#include "tests/servers/Loopback.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    torvalen::platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
    const int resources = argc > 1 ? std::atoi(argv[1]) : 10;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const bool metrics = argc > 3 ? std::atoi(argv[3]) != 0 : true;
    QTemporaryDir dir;
    if (!dir.isValid() || resources < 0 || resources > 32767 || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "usage: serve_metrics [resources 0..32767] [seconds 1..3600] [0|1]\n");
        return 2;
    }
    QByteArray list;
    for (int i = 1; i <= resources; ++i)
        list += QStringLiteral("\"/{CR}Root file system, entry %1{CR}0\"\r\n").arg(i).toUtf8();
    torvalen::platform::LinuxEnv env(dir.path());
    env.files().writeAtomically(dir.path() + QStringLiteral("/Torvalen.unc"), list, 0600);

    torvalen::core::AgentContext ctx(env);
    const quint16 port = metrics ? torvalen::test::freePort() : 0;
    const quint16 web = torvalen::test::freePort(), net = torvalen::test::freePort();
    ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("WebPort"), int(web));
    ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("NetPort"), int(net));
    ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("MetricsPort"), int(port));
    if (argc > 5) {
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("MetricsTLSCert"),
                                  QString::fromLocal8Bit(argv[4]));
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("MetricsTLSKey"),
                                  QString::fromLocal8Bit(argv[5]));
    }
    if (argc > 6) {
        const QByteArray login(argv[6]);
        const qsizetype colon = login.indexOf(':');
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        auto data = std::make_unique<crypt_data>();
        const char* hash = colon > 0 && crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)
                               ? crypt_r(login.mid(colon + 1).constData(), salt, data.get())
                               : nullptr;
        if (!hash || hash[0] == '*') {
            std::fprintf(stderr, "USER:PASSWORD cannot be hashed\n");
            return 2;
        }
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("MetricsUsers"),
                                  QString::fromLatin1(login.left(colon) + ':' + hash));
    }
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    torvalen::servers::StatusServers servers(ctx);
    ctx.pollCycle.PollAll();
    servers.WebInit();
    servers.NetInit();
    ctx.pollCycle.setPollTimerEnabled(false);
    if (metrics && !servers.metrics().isListening()) {
        std::fprintf(stderr, "metrics endpoint did not start\n");
        return 1;
    }
    std::printf("READY %u %lld %u %u\n", unsigned(port),
                static_cast<long long>(torvalen::servers::BuildMetricsPage(ctx.lastCycle).size()),
                unsigned(web), unsigned(net));
    std::fflush(stdout);
    torvalen::platform::SignalPipe stopSignals;
    stopSignals.catchSignal(SIGTERM);
    stopSignals.deliver([](int, int) { QCoreApplication::quit(); });
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
