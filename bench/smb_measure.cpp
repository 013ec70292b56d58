// How long one measurement of a share takes over loopback, next to a local statvfs.
// Needs root (a tmpfs and a Samba server of its own); prints a note and ends otherwise.

#include <libsmbclient.h>
#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Layout.h"
#include "platform/LinuxEnv.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

// Median and 90th percentile of one series, in milliseconds.
struct Stats {
    double median, p90;
};

// Sorts its own copy and picks by index. With 300 values the median is element 150 and p90 is
// element 270 (300 * 9 / 10). With the 30 cold values they are elements 15 and 27. The vector must
// hold at least one value.
Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Times each call of f on its own and returns one millisecond value per call. The loop below calls
// it with n = 1 so that the variants alternate round by round.
template <typename F>
std::vector<double> timeEach(int n, F f) {
    std::vector<double> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

// Credential callback for libsmbclient. It writes "guest" into the user buffer, truncated to
// userSize, and leaves an empty password. The other buffers are left as they are.
void guest(SMBCCTX*, const char*, const char*, char*, int, char* user, int userSize, char* password,
           int) {
    std::snprintf(user, static_cast<size_t>(userSize), "guest");
    password[0] = 0;
}

// A libsmbclient context on the test server's port, with debug output and the credential cache
// off, that logs in as guest. The context smbc_init_context returns is what every timed call below
// uses.
SMBCCTX* newContext(quint16 port) {
    SMBCCTX* c = smbc_new_context();
    smbc_setDebug(c, 0);
    smbc_setPort(c, port);
    smbc_setOptionUseCCache(c, 0);
    smbc_setFunctionAuthDataWithContext(c, guest);
    return smbc_init_context(c);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    torvalen::platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
    QTextStream out(stdout);
    // An empty text means the test server can run here. Otherwise the benchmark prints why and
    // exits 0, so it counts as skipped rather than failed.
    const QString why = test::SambaServer::unavailable();
    if (!why.isEmpty()) {
        out << "smb_measure: skipped (" << why << ")\n";
        return 0;
    }
    test::TmpfsVolume volume(64 * 1048576ull);
    test::SambaServer server;
    server.addShare("bench", volume.path());
    if (!volume.ok() || !server.start()) {
        out << "smb_measure: cannot start the server: " << server.error() << "\n";
        return 1;
    }
    const QString unc = server.unc("bench");

    SmbVolumes::Options o;
    o.helperPath = smbHelperPath();
    o.port = server.port();
    SmbVolumes shares(o);
    VolumeSpace space;
    // Untimed queries, so that the first timed warm query already finds the kept connection the
    // output line names.
    for (int i = 0; i < 5; ++i)
        shares.query(unc, &space);
    // The same in this process, for comparison (not how the program does it). The variants take
    // turns, so that they share whatever else the machine is doing.
    QByteArray url;
    SmbVolumes::urlForPath(unc, &url);
    struct statvfs st;
    SMBCCTX* kept = newContext(server.port());
    // One untimed call, so the kept context has its connection open before its first timed call.
    smbc_getFunctionStatVFS(kept)(kept, url.data(), &st);
    constexpr int kRuns = 300;
    std::vector<double> warmMs, perQueryMs, keptMs, coldMs;
    for (int i = 0; i < kRuns; ++i) {
        warmMs.push_back(timeEach(1, [&] { shares.query(unc, &space); })[0]);
        perQueryMs.push_back(timeEach(1, [&] {
            SMBCCTX* c = newContext(server.port());
            smbc_getFunctionStatVFS(c)(c, url.data(), &st);
            smbc_free_context(c, 1);
        })[0]);
        keptMs.push_back(
            timeEach(1, [&] { smbc_getFunctionStatVFS(kept)(kept, url.data(), &st); })[0]);
        // Rounds 0, 10, …, 290: 30 cold runs, the count the output line states.
        if (i % 10 == 0) {
            coldMs.push_back(timeEach(1, [&] {
                // A fresh SmbVolumes per run, so each cold value includes setting it up before its
                // first query.
                SmbVolumes fresh(o);
                fresh.query(unc, &space);
            })[0]);
        }
    }
    smbc_free_context(kept, 1);
    const Stats warm = stats(warmMs), perQuery = stats(perQueryMs), keptContext = stats(keptMs),
                cold = stats(coldMs);

    LocalVolumes local;
    const QString localPath = volume.path();
    // Ten thousand runs, because each local query takes microseconds. The output multiplies these
    // milliseconds by 1000 to print microseconds.
    const Stats localStat = stats(timeEach(10000, [&] { local.query(localPath, &space); }));

    out.setRealNumberNotation(QTextStream::FixedNotation);
    out.setRealNumberPrecision(3);
    out << "SMB share over loopback, median of " << kRuns << " (p90):\n"
        << "  measurement (helper process, kept connection):     " << warm.median << " ms ("
        << warm.p90 << ")\n"
        << "  first measurement, helper process started for it (30 runs): " << cold.median
        << " ms (" << cold.p90 << ")\n"
        << "  libsmbclient in-process, fresh context (comparison): " << perQuery.median << " ms ("
        << perQuery.p90 << ")\n"
        << "  libsmbclient in-process, kept context (comparison):  " << keptContext.median
        << " ms (" << keptContext.p90 << ")\n"
        << "Local statvfs, median of 10000: " << localStat.median * 1000.0 << " us ("
        << localStat.p90 * 1000.0 << ")\n";
    return 0;
}
