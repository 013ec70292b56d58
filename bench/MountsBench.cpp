// WatchMounts' cost per poll cycle in a mount namespace of its own holding 500 tmpfs mounts
// more than the machine's: the cycle over 100 listed folders without WatchMounts, with it while
// the rules leave the tmpfs mounts out (what reading and sifting the mount table costs each
// cycle), the discovery alone, and the cycle watching all 500 (WatchMountsInclude tmpfs).
// Needs root; says so and ends otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"

namespace {

constexpr int kMounts = 500;
constexpr int kListed = 100;
constexpr int kRounds = 5;

// Best of kRounds after one round that fills the caches, in ms.
double best(const std::function<void()>& work) {
    double fastest = 0;
    QElapsedTimer t;
    for (int run = -1; run < kRounds; ++run) {
        t.start();
        work();
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (run < 0) continue;
        if (run == 0 || ms < fastest) fastest = ms;
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the namespace is the process's, and its mounts go with it.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("bench_mounts: skipped, needs root for a mount namespace of its own\n");
        return 0;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    QByteArray list;
    for (int i = 0; i < kListed; ++i) {
        const QString path = dir.path() + QStringLiteral("/listed%1").arg(i, 3, 10, QChar('0'));
        QDir().mkpath(path);
        list += QStringLiteral("\"%1{CR}Folder{CR}0\"\r\n").arg(path).toUtf8();
    }
    for (int i = 0; i < kMounts; ++i) {
        const QString path = dir.path() + QStringLiteral("/m%1").arg(i, 3, 10, QChar('0'));
        QDir().mkpath(path);
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=1m") != 0) {
            std::printf("bench_mounts: mounting tmpfs %d failed\n", i);
            return 1;
        }
    }
    torvalen::platform::LinuxEnv env(dir.path());
    env.files().writeAtomically(dir.path() + QStringLiteral("/Torvalen.unc"), list, 0600);
    torvalen::core::AgentContext ctx(env);
    auto set = [&](const char* key, const char* value) {
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QLatin1String(key),
                                  QLatin1String(value));
    };
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    QList<torvalen::platform::MountInfo> table;
    env.mounts().read(&table);

    const double off = best([&] { ctx.pollCycle.PollAll(); });
    const int offCount = ctx.Resources.count();
    set("WatchMounts", "True");
    const double on = best([&] { ctx.pollCycle.PollAll(); });
    const int onCount = ctx.Resources.count();
    const double discovery = best([&] { ctx.mounts.update(); });
    set("WatchMountsInclude", "tmpfs");
    const double all = best([&] { ctx.pollCycle.PollAll(); });
    const int allCount = ctx.Resources.count();
    std::printf(
        "mount table of %lld mounts (%d tmpfs of the bench)\n"
        "  poll cycle, WatchMounts off       %8.2f ms  (%d resources)\n"
        "  poll cycle, tmpfs left out        %8.2f ms  (%d resources)\n"
        "  discovery alone (read, sift, merge) %6.2f ms\n"
        "  poll cycle, all tmpfs watched     %8.2f ms  (%d resources)\n",
        static_cast<long long>(table.size()), kMounts, off, offCount, on, onCount, discovery, all,
        allCount);
    // The mount points go with the namespace; their folders are removed with the bench's.
    for (int i = 0; i < kMounts; ++i) {
        const QString path = dir.path() + QStringLiteral("/m%1").arg(i, 3, 10, QChar('0'));
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    return 0;
}
