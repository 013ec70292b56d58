// One poll cycle over N local resources (each its own folder) next to a plain statvfs loop over
// the same folders, for N = 1000 and 32767. The cycle includes everything it does: reloading
// the list file, measuring, the grid updates and the status document.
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

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int n : {1000, 32767}) {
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
        torvalen::core::AgentContext ctx(env);
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;

        // Both sides best of three, taking turns, after a first pass that fills the caches.
        QElapsedTimer t;
        unsigned long long sum = 0;
        double plain = 0, best = 0;
        for (int run = -1; run < 3; ++run) {
            t.start();
            for (const QByteArray& p : native) {
                struct statvfs st {};
                if (::statvfs(p.constData(), &st) == 0) sum += st.f_bavail;
            }
            const double loop = static_cast<double>(t.nsecsElapsed()) / 1e6;
            t.restart();
            ctx.pollCycle.PollAll();
            const double cycle = static_cast<double>(t.nsecsElapsed()) / 1e6;
            if (run < 0) continue;
            if (run == 0 || loop < plain) plain = loop;
            if (run == 0 || cycle < best) best = cycle;
        }
        std::printf(
            "N=%5d  statvfs loop %8.2f ms | poll cycle %9.2f ms | ratio x%.1f (best of 3 each) | "
            "document %lld bytes [%llu]\n",
            n, plain, best, best / plain, static_cast<long long>(ctx.poll.StatusXml.size()),
            sum % 7);
    }
    return 0;
}
