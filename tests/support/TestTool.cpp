// A helper process for tests that need a second process or one that is killed mid-work.
//   hive-writer <hive> <key> <count>   writes <count> values into SOFTWARE\Test\<key>
//   save-loop <folder>                 saves two alternating resource lists until killed
//                                      (at most 60 s)
//   domain-lookup <folder>             reads the machine's DNS domain the way the mail client
//                                      does, with a 50 ms timer running; prints the time taken,
//                                      the timer's ticks meanwhile and the domain
//   log-writer <folder> <tag> <count>  loads the settings of the installation in <folder> and
//                                      writes <count> event log entries "<tag> <n> ..."
//                                      once <folder>/go exists (waits at most 10 s for it)
//   setup-view <folder>                opens the setup program's model on a packaged installation
//                                      whose folders are all <folder> and prints four lines: the
//                                      access warning, the fields "interval|web|net|alert", the
//                                      number of grid rows that show a resource, and 1 when a
//                                      save wrote the settings
//   history-writer <folder> <count> <t0>
//                                      writes cycles of <count> resources /r0, /r1, ... into the
//                                      history folder <folder>, one a minute of history time
//                                      from <t0> on, until killed (at most 60 s); prints "go"
//                                      after the first
//   dirstat <path>...                  gives up CAP_DAC_READ_SEARCH as the agent does (to the
//                                      measuring helper, when it holds it) and measures each
//                                      path: "self <CapEff>", "helper <CapEff>" (or "helper
//                                      none"), then "<path> <result> <free bytes> <inodes>"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "core/AgentContext.h"
#include "core/History.h"
#include "platform/DirectoryHelper.h"
#include "platform/HiveFile.h"
#include "platform/Layout.h"
#include "platform/LinuxEnv.h"
#include "platform/LocalVolumes.h"
#include "platform/PosixFileStore.h"
#include "platform/Privileges.h"

using namespace torvalen;

namespace {

int hiveWriter(const QString& hivePath, const QString& key, int count) {
    platform::PosixFileStore files;
    platform::HiveFile hive(files, hivePath);
    const QString path = QStringLiteral("SOFTWARE\\Test\\") + key;
    if (hive.createKey(platform::kHkeyLocalMachine, path) != 0) return 2;
    for (int i = 0; i < count; ++i) {
        const platform::RegistryValue v{platform::kRegSz, QByteArray::number(i)};
        if (hive.setValue(platform::kHkeyLocalMachine, path, QStringLiteral("v%1").arg(i), v) != 0)
            return 3;
    }
    return 0;
}

int saveLoop(const QString& folder) {
    platform::LinuxEnv env(folder);
    core::AgentContext ctx(env);
    ctx.config.ConfigLoad();
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; clock.elapsed() < 60000; ++round) {
        ctx.Resources.ResourcesClear();
        const char tag = round % 2 ? 'b' : 'a';
        for (int i = 0; i < 2000; ++i) {
            ctx.Resources.ResourceAdd(QStringLiteral("/%1/%2").arg(tag).arg(i, 5, 10, QChar('0')),
                                      QStringLiteral("resource %1").arg(i), i);
        }
        ctx.config.ConfigSave();
    }
    return 0;
}

int domainLookup(const QString& folder) {
    platform::LinuxEnv env(folder);
    int ticks = 0;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    QElapsedTimer clock;
    clock.start();
    platform::RegistryValue v;
    env.registry().queryValue(
        platform::kHkeyLocalMachine,
        QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"),
        QStringLiteral("Domain"), &v);
    std::printf("%lld %d %s\n", static_cast<long long>(clock.elapsed()), ticks, v.data.constData());
    return 0;
}

int logWriter(const QString& folder, const QString& tag, int count) {
    platform::LinuxEnv env(folder);
    core::AgentContext ctx(env);
    ctx.config.ConfigLoad();
    const QString go = folder + QStringLiteral("/go");
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(go) && waited.elapsed() < 10000)
        QThread::msleep(1);
    // Entries of different lengths, so that the switch to a new file falls anywhere in one.
    for (int i = 0; i < count; ++i) {
        ctx.LogStatus(QStringLiteral("%1 %2 %3").arg(tag).arg(i).arg(QString(i % 97, QChar('x'))));
    }
    return 0;
}

int setupView(const QString& folder) {
    platform::Layout layout = platform::Layout::portable(folder);
    layout.packaged = true;
    platform::LinuxEnv env(layout);
    core::AgentContext ctx(env);
    ctx.setup.ensureCreated();
    const QString problem = ctx.setup.checkWriteAccess();
    int rows = 0;
    for (const QString& row : ctx.setup.gridRows())
        rows += row.isEmpty() ? 0 : 1;
    const QString fields = QStringList{ctx.setup.txtInterval(), ctx.setup.txtWebPort(),
                                       ctx.setup.txtNetPort(), ctx.setup.txtDefaultAlertLevel()}
                               .join(QLatin1Char('|'));
    const bool saved = ctx.setup.save();
    std::printf("%s\n%s\n%d\n%d\n", problem.toUtf8().constData(), fields.toUtf8().constData(), rows,
                saved ? 1 : 0);
    return 0;
}

// The CapEff line of /proc/<pid>/status.
QByteArray effectiveCapabilities(const QString& pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return "unknown";
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("CapEff:")) return line.mid(7).trimmed();
    }
    return "unknown";
}

int dirstat(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("self %s\n", effectiveCapabilities(QStringLiteral("self")).constData());
    platform::DirectoryHelper* helper = platform::DirectoryHelper::instance();
    std::printf(
        "helper %s\n",
        helper ? effectiveCapabilities(QString::number(helper->pid())).constData() : "none");
    platform::LocalVolumes local;
    for (int i = 2; i < argc; ++i) {
        platform::VolumeSpace space;
        const platform::VolumeError e = local.query(QString::fromUtf8(argv[i]), &space);
        std::printf("%s %s %llu %llu\n", argv[i],
                    platform::volumeErrorText(e)
                        .replace(QLatin1Char(' '), QLatin1Char('_'))
                        .toUtf8()
                        .constData(),
                    static_cast<unsigned long long>(space.freeToCaller),
                    static_cast<unsigned long long>(space.inodes));
    }
    return 0;
}

}  // namespace

int historyWriter(const QString& folder, int count, qint64 t0) {
    core::HistoryStore store(folder, 0644, 0755);
    QElapsedTimer clock;
    clock.start();
    for (qint64 round = 0; clock.elapsed() < 60000; ++round) {
        std::vector<core::HistorySample> batch;
        for (int i = 0; i < count; ++i) {
            const quint64 total = 1ull << 30;
            batch.push_back({QStringLiteral("/r%1").arg(i), t0 + 60 * round,
                             platform::VolumeError::None, total - quint64(round % 1000) * 4096,
                             total, 1000, quint64(1000 - round % 1000)});
        }
        store.submit(std::move(batch));
        store.flush();
        if (round == 0) {
            std::puts("go");
            std::fflush(stdout);
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && QByteArray(argv[1]) == "dirstat") {
        platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
        platform::separatePrivileges(argv);
        return dirstat(argc, argv);
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("hive-writer"))
        return hiveWriter(args[2], args[3], args[4].toInt());
    if (args.size() == 3 && args[1] == QLatin1String("save-loop")) return saveLoop(args[2]);
    if (args.size() == 5 && args[1] == QLatin1String("history-writer"))
        return historyWriter(args[2], args[3].toInt(), args[4].toLongLong());
    if (args.size() == 3 && args[1] == QLatin1String("domain-lookup")) return domainLookup(args[2]);
    if (args.size() == 3 && args[1] == QLatin1String("setup-view")) return setupView(args[2]);
    if (args.size() == 5 && args[1] == QLatin1String("log-writer"))
        return logWriter(args[2], args[3], args[4].toInt());
    return 64;
}
