// Measures N local resources with the probe (each measurement on a worker thread with a
// time-out) next to a plain statvfs loop over the same paths, for N = 1000 and 32767.
#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <vector>

#include "core/FreeSpaceProbe.h"
#include "platform/LinuxEnv.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    torvalen::platform::LinuxEnv env(QDir::tempPath());
    torvalen::core::FreeSpaceProbe probe(env);
    // Paths repeat these six mounts in turn (i % 6), so for N = 1000 the first four get 167
    // entries each and the last two get 166.
    const QStringList mounts = {"/", "/tmp", "/dev", "/run", "/proc", "/sys"};
    for (int n : {1000, 32767}) {
        QStringList paths;
        for (int i = 0; i < n; ++i)
            paths << mounts[i % mounts.size()];
        // Encoding happens before the timer starts, so the plain loop times only the statvfs
        // calls.
        std::vector<QByteArray> native;
        for (const QString& p : paths)
            native.push_back(QFile::encodeName(p));

        QElapsedTimer t;
        t.start();
        // sum and mb feed only the printed checksums, reduced modulo 7.
        unsigned long long sum = 0;
        for (const QByteArray& p : native) {
            struct statvfs st {};
            if (::statvfs(p.constData(), &st) == 0) sum += st.f_bavail;
        }
        const double plain = t.nsecsElapsed() / 1e6;

        t.restart();
        long long mb = 0;
        for (const QString& p : paths)
            mb += probe.FreeSpaceMB(p);
        const double one = t.nsecsElapsed() / 1e6;

        t.restart();
        // Sixteen measurements in flight, results taken in order.
        std::vector<std::shared_ptr<torvalen::core::PendingMeasurement>> window;
        qsizetype next = 0;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            // Before awaiting entry i, starts every entry up to i + 15: at i = 0 it starts 0 to
            // 15, and at i = 1 it starts 16.
            while (next < paths.size() && next < i + 16)
                window.push_back(probe.start(paths[next++]));
            mb += probe.await(*window[static_cast<size_t>(i)]);
            // Releases the finished measurement, leaving a null slot; the vector still grows to N
            // entries.
            window[static_cast<size_t>(i)].reset();
        }
        const double windowed = t.nsecsElapsed() / 1e6;
        // Each ratio divides a probe time by the loop time, so 20 ms against 4 ms prints x5.0.
        std::printf(
            "N=%5d  statvfs loop %8.2f ms | probe one at a time %8.2f ms (x%.1f) | probe 16 in "
            "flight %8.2f ms (x%.1f)   [%llu %lld]\n",
            n, plain, one, one / plain, windowed, windowed / plain, sum % 7, mb % 7);
    }
    return 0;
}
