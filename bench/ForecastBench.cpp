// Days to full over 32767 local resources (each its own folder): the agent's resident memory
// with forecasts off and on (the estimates must not add more than 2 MB), and the poll cycle's
// cost with forecasts on and off next to a plain statvfs loop over the same folders.
#include <malloc.h>
#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "platform/ProcessMemory.h"

namespace {

// Resident memory of this process in KB (VmRSS).
long residentKB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toLong();
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    torvalen::platform::keepHeapSmall();
    QCoreApplication app(argc, argv);
    constexpr int n = 32767;
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    QByteArray list;
    std::vector<QByteArray> native;
    for (int i = 0; i < n; ++i) {
        const QString path = dir.path() + QStringLiteral("/r%1").arg(i, 5, 10, QChar('0'));
        QDir().mkpath(path);
        native.push_back(QFile::encodeName(path));
        list += QStringLiteral("\"%1{CR}Folder %2{CR}0\"\r\n").arg(path).arg(i).toUtf8();
    }
    torvalen::platform::LinuxEnv env(dir.path());
    env.files().writeAtomically(dir.path() + QStringLiteral("/Torvalen.unc"), list, 0600);
    list.clear();
    list.squeeze();
    torvalen::core::AgentContext ctx(env);
    auto setHours = [&](int hours) {
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("ForecastHours"),
                                  hours);
    };
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;

    // Memory: three cycles off, then three on, each figure after the heap was given back.
    auto settled = [&] {
        torvalen::platform::releaseFreeMemory();
        ::malloc_trim(0);
        return residentKB();
    };
    setHours(0);
    for (int i = 0; i < 3; ++i)
        ctx.pollCycle.PollAll();
    const long off = settled();
    setHours(24);
    for (int i = 0; i < 3; ++i)
        ctx.pollCycle.PollAll();
    const long on = settled();
    std::printf(
        "N=%d  resident memory: forecasts off %ld KB | on %ld KB | difference %ld KB (limit "
        "2048 KB) | %lld estimates\n",
        n, off, on, on - off, static_cast<long long>(ctx.pollCycle.forecasts().size()));

    // Cost: best of three of each, the statvfs loop and the cycle taking turns, forecasts on
    // (the table already full) and then off, each after a first cycle that settles it.
    QElapsedTimer t;
    unsigned long long sum = 0;
    double plain = 0, cycle[2] = {0, 0};
    for (const int mode : {0, 1}) {
        setHours(mode == 0 ? 24 : 0);
        ctx.pollCycle.PollAll();
        for (int run = 0; run < 3; ++run) {
            t.start();
            for (const QByteArray& p : native) {
                struct statvfs st {};
                if (::statvfs(p.constData(), &st) == 0) sum += st.f_bavail;
            }
            const double loop = static_cast<double>(t.nsecsElapsed()) / 1e6;
            t.restart();
            ctx.pollCycle.PollAll();
            const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
            if (plain == 0 || loop < plain) plain = loop;
            if (run == 0 || ms < cycle[mode]) cycle[mode] = ms;
        }
    }
    std::printf(
        "N=%d  statvfs loop %8.2f ms | cycle, forecasts on %9.2f ms (x%.1f) | off %9.2f ms "
        "(x%.1f) (best of 3 each) [%llu]\n",
        n, plain, cycle[0], cycle[0] / plain, cycle[1], cycle[1] / plain, sum % 7);
    return 0;
}
