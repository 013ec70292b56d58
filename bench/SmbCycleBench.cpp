// One poll cycle over many shares on few servers, cold and warm, through the program's SMB layer
// (SmbVolumes and its helper processes, driven by the free-space probe as the poll cycle drives
// it), next to the floor: this process measuring the same shares with libsmbclient itself, one
// kept client context per server (which keeps a connection for each share, as the helpers'
// do), one share after the other, without time-outs or helpers.
// Run by bench/run-smb.sh, which makes the servers.
// Usage: smb_cycle <shares per server> <server address>...

#include <libsmbclient.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/FreeSpaceProbe.h"
#include "platform/Layout.h"
#include "platform/LinuxEnv.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

void guest(SMBCCTX*, const char*, const char*, char*, int, char* user, int userSize, char* password,
           int) {
    std::snprintf(user, static_cast<size_t>(userSize), "guest");
    password[0] = 0;
}

// The floor: one context per server, each keeping its connections to the server's shares.
struct Floor {
    explicit Floor(int servers) {
        for (int i = 0; i < servers; ++i) {
            SMBCCTX* c = smbc_new_context();
            smbc_setDebug(c, 0);
            smbc_setOptionUseCCache(c, 0);
            smbc_setOptionUseKerberos(c, 0);
            smbc_setFunctionAuthDataWithContext(c, guest);
            contexts.push_back(smbc_init_context(c));
        }
    }
    ~Floor() {
        for (SMBCCTX* c : contexts)
            if (c) smbc_free_context(c, 1);
    }
    // Milliseconds for every share, one after the other; `failed` counts the failures.
    double pass(const std::vector<std::vector<QByteArray>>& urls, int* failed) {
        QElapsedTimer t;
        t.start();
        *failed = 0;
        for (std::size_t s = 0; s < urls.size(); ++s) {
            SMBCCTX* c = contexts[s];
            for (const QByteArray& url : urls[s]) {
                struct statvfs st;
                std::memset(&st, 0, sizeof st);
                // As the helpers ask: the share's folder opened and asked for its volume.
                SMBCFILE* dir = c ? smbc_getFunctionOpendir(c)(c, url.constData()) : nullptr;
                if (!dir || smbc_getFunctionFstatVFS(c)(c, dir, &st) != 0) ++*failed;
                if (dir) smbc_getFunctionClosedir(c)(c, dir);
            }
        }
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    }
    std::vector<SMBCCTX*> contexts;
};

// One poll cycle's measurements: every share started at once, then waited for.
double cycle(core::FreeSpaceProbe& probe, const QStringList& paths, int* failed) {
    QElapsedTimer t;
    t.start();
    auto pending = probe.start(paths);
    *failed = 0;
    for (auto& p : pending)
        if (!probe.wait(*p).ok()) ++*failed;
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// CPU seconds a process has used (user and system).
double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> w = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (w.size() < 13) return 0;
    return (w[11].toDouble() + w[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Open sockets of a process (its connections to servers, and its channel).
int sockets(qint64 pid) {
    int n = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget().contains(QLatin1String("socket:")) ||
            QFile::symLinkTarget(fd.filePath()).startsWith(QLatin1String("socket:")))
            ++n;
    return n;
}

// Resident and private kilobytes of a process.
std::pair<long, long> memoryKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    long rss = 0, priv = 0;
    if (!f.open(QIODevice::ReadOnly)) return {0, 0};
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> w = line.simplified().split(' ');
        if (w.size() < 2) continue;
        if (w[0] == "Rss:") rss = w[1].toLong();
        if (w[0] == "Private_Clean:" || w[0] == "Private_Dirty:") priv += w[1].toLong();
    }
    return {rss, priv};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    torvalen::platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
    QTextStream out(stdout);
    if (argc < 3) {
        out << "usage: smb_cycle <shares per server> <server address>...\n";
        return 2;
    }
    const int perServer = QByteArray(argv[1]).toInt();
    std::vector<std::vector<QByteArray>> urls;
    QStringList paths;
    for (int s = 2; s < argc; ++s) {
        urls.emplace_back();
        for (int k = 1; k <= perServer; ++k) {
            const QString share = QStringLiteral("s%1").arg(k, 3, 10, QLatin1Char('0'));
            const QString unc =
                QStringLiteral("\\\\%1\\%2").arg(QString::fromLatin1(argv[s]), share);
            QByteArray url;
            SmbVolumes::urlForPath(unc, &url);
            urls.back().push_back(url);
            paths << unc;
        }
    }
    const int n = static_cast<int>(paths.size());
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out.setRealNumberPrecision(3);
    int failed = 0;

    double floorCold = 0, floorWarm = 0;
    {
        Floor floor(argc - 2);
        floorCold = floor.pass(urls, &failed);
        out << "  floor, plain libsmbclient, one context per server, cold: " << floorCold / n
            << " ms per share (" << failed << " failed)\n";
        floorWarm = floor.pass(urls, &failed);
        out << "  floor, plain libsmbclient, one context per server, warm: " << floorWarm / n
            << " ms per share (" << failed << " failed)\n";
    }

    test::TestEnv env;
    SmbVolumes::Options o;
    o.helperPath = smbHelperPath();
    SmbVolumes shares(o);
    LocalVolumes local;
    VolumeRouter router(local, &shares);
    env.env().setVolumes(&router);
    core::FreeSpaceProbe probe(env.env());
    probe.setTimeoutMs(core::FreeSpaceProbe::kDefaultTimeoutMs);
    if (qEnvironmentVariableIsSet("BENCH_INTERLEAVE")) {
        QStringList mixed;
        for (int k = 0; k < perServer; ++k)
            for (int s = 0; s < argc - 2; ++s)
                mixed << paths[s * perServer + k];
        paths = mixed;
    }
    const double cold = cycle(probe, paths, &failed);
    out << "  poll cycle through the helpers, cold: " << cold / n << " ms per share, " << cold
        << " ms in all (" << failed << " failed)\n";
    auto helpersCpu = [&] {
        double sum = 0;
        for (qint64 pid : shares.helperPids())
            sum += cpuSeconds(pid);
        return sum;
    };
    auto connections = [&] {
        int sum = 0;
        for (qint64 pid : shares.helperPids())
            sum += sockets(pid) - 1;
        return sum;
    };
    out << "  connections of the helpers after the cold cycle: " << connections() << "\n";
    const double ownBefore = cpuSeconds(::getpid()), helpersBefore = helpersCpu();
    const double warm = cycle(probe, paths, &failed);
    const double ownCpu = cpuSeconds(::getpid()) - ownBefore;
    const double helpersCpuMs = helpersCpu() - helpersBefore;
    out << "  poll cycle through the helpers, warm: " << warm / n << " ms per share, " << warm
        << " ms in all (" << failed << " failed); CPU per share: " << ownCpu * 1000.0 / n
        << " ms in the measuring process, " << helpersCpuMs * 1000.0 / n << " ms in the helpers\n";
    out << "  connections of the helpers after the warm cycle: " << connections() << "\n";
    long rss = 0, priv = 0;
    const std::vector<qint64> helpers = shares.helperPids();
    for (qint64 pid : helpers) {
        const auto [r, p] = memoryKb(pid);
        rss += r;
        priv += p;
    }
    out << "  helper processes: " << helpers.size() << ", resident " << rss / 1024.0
        << " MB in all, private " << priv / 1024.0 << " MB in all\n";
    out.flush();
    shares.shutdown();
    return 0;
}
