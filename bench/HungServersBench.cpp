// One poll cycle over many share servers that accept connections and never answer, beside local
// paths: the cycle's length against the measurement time-out, and when the local paths' readings
// were published. Runs in a network namespace of its own (needs root), where one silent listener
// takes SMB's port on every address of 127.0.0.0/8.
// Usage: bench_hung_servers [servers (1024)] [shares per server (1)] [time-out seconds (3)]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "core/AgentContext.h"
#include "support/NetworkNamespace.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

using namespace torvalen;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int servers = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int sharesPerServer = argc > 2 ? std::atoi(argv[2]) : 1;
    const int timeoutSeconds = argc > 3 ? std::atoi(argv[3]) : 3;
    test::NetworkNamespace ns;
    if (!ns.ok()) {
        std::printf("bench_hung_servers: skipped (%s)\n", qPrintable(ns.why()));
        return 0;
    }
    test::SilentServer silent(QStringLiteral("0.0.0.0"), 445);
    if (!silent.ok()) {
        std::printf("bench_hung_servers: %s\n", qPrintable(silent.why()));
        return 1;
    }
    test::TestEnv t;
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    ctx.settings.SettingWrite("TORVALEN", "MeasureTimeout", QString::number(timeoutSeconds));
    ctx.config.ConfigLoad();
    for (int i = 0; i < 4; ++i) {
        const QString local = t.path(QStringLiteral("local%1").arg(i));
        QDir().mkpath(local);
        ctx.Resources.ResourceAdd(local, QString(), 1);
    }
    for (int s = 0; s < servers; ++s) {
        const QString server = QStringLiteral("127.1.%1.%2").arg(s / 250).arg(s % 250 + 1);
        for (int i = 0; i < sharesPerServer; ++i)
            ctx.Resources.ResourceAdd(QStringLiteral("\\\\%1\\share%2").arg(server).arg(i),
                                      QString(), 1);
    }
    for (int round = 1; round <= 2; ++round) {
        QElapsedTimer cycle;
        cycle.start();
        ctx.pollCycle.PollAll();
        const qint64 ms = cycle.elapsed();
        int timedOut = 0, localOk = 0;
        for (const core::ResourceReading& r : ctx.lastCycle.resources) {
            if (r.unc.startsWith(QLatin1String("\\\\")))
                timedOut += r.error == platform::VolumeError::TimedOut ? 1 : 0;
            else
                localOk += r.error == platform::VolumeError::None ? 1 : 0;
        }
        std::printf(
            "cycle %d: %d hung servers x %d shares + 4 local paths: %lld ms (%.2f x MeasureTimeout "
            "of %d s; goal < 2); %d shares timed out, %d local paths measured and published at "
            "the cycle's end; connections the silent server took so far: %d\n",
            round, servers, sharesPerServer, static_cast<long long>(ms),
            double(ms) / (timeoutSeconds * 1000.0), timeoutSeconds, timedOut, localOk,
            silent.accepted());
        // The helpers given up on in the first cycle end before the second.
        for (int i = 0; i < 100 && ctx.probe.runningCalls() > 0; ++i)
            QThread::msleep(100);
    }
    return 0;
}
