// Poll cycles over N resources that all fail to measure (paths that do not exist), in a whole
// agent in service mode: the status servers listen, the activity log writes its event log, the
// alert mail is consulted (mail off). A client thread fetches the status page over loopback all
// through the cycles. For each N the first cycle (every resource newly failing, so one reason
// line each) and three more (nothing new) are measured:
//   - the event loop thread's CPU time for the cycle (linear in N),
//   - the longest stall of the event loop: the longest gap between two ticks of a 5 ms timer,
//     and the most CPU time the thread spent between two ticks (its own longest stretch of
//     work, whatever else the machine runs),
//   - the longest time to the first byte of a page, and the pages fetched meanwhile.
// At N=32767 the event loop must not stall for more than 100 ms: the longest stretch of work
// stays below that in every cycle, and so does the longest gap in the best of the three later
// cycles (a gap also counts the time other processes had the processor). Exit code 1 if not.
//   bench_failing_cycle [N ...]   (default 4096 8192 16384 32767)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "service/AgentParts.h"

namespace {

constexpr qint64 kMaxStallMs = 100;

quint16 freePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Fetches the page again and again until told to stop (each fetch gives up after 10 s).
class PageClient {
public:
    explicit PageClient(quint16 port) : port_(port), thread_([this] { run(); }) {}
    ~PageClient() {
        stop_ = true;
        thread_.join();
    }
    // The longest time to the first byte and the pages fetched since the last call.
    std::pair<qint64, int> take() { return {maxFirstByteMs_.exchange(0), pages_.exchange(0)}; }

private:
    void run() {
        // Each round is one fetch; the loop ends when the bench is done.
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QElapsedTimer t;
            t.start();
            bool first = true;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const char request[] = "GET / HTTP/1.0\r\n\r\n";
                if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
                    char buf[65536];
                    // Reads until the server closes or the 10 s limit passes without data.
                    for (;;) {
                        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        if (first) {
                            first = false;
                            const qint64 ms = t.elapsed();
                            qint64 seen = maxFirstByteMs_.load();
                            while (ms > seen && !maxFirstByteMs_.compare_exchange_weak(seen, ms)) {
                            }
                        }
                    }
                    if (!first) ++pages_;
                }
            }
            ::close(fd);
            if (first) ::usleep(1000);
        }
    }

    quint16 port_;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> maxFirstByteMs_{0};
    std::atomic<int> pages_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("TORVALEN_NO_SYSLOG", "1");  // the event log file only
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const int n = std::atoi(argv[i]);
        if (n < 1 || n > 32767) {
            std::fprintf(stderr, "usage: bench_failing_cycle [N 1..32767 ...]\n");
            return 2;
        }
        sizes << n;
    }
    if (sizes.isEmpty()) sizes = {4096, 8192, 16384, 32767};
    int status = 0;
    for (const int n : sizes) {
        QTemporaryDir dir;
        if (!dir.isValid()) return 1;
        QByteArray list;
        for (int i = 0; i < n; ++i) {
            list += QStringLiteral("\"%1/missing/r%2{CR}Missing %2{CR}0\"\r\n")
                        .arg(dir.path())
                        .arg(i, 5, 10, QChar('0'))
                        .toUtf8();
        }
        torvalen::platform::LinuxEnv env(dir.path());
        env.files().writeAtomically(dir.path() + QStringLiteral("/Torvalen.unc"), list, 0600);
        torvalen::platform::LinuxServiceManager manager(env.registry(), env.files(), dir.path());
        torvalen::service::AgentParts parts(env, manager, dir.path() + QStringLiteral("/torvalen"),
                                            true);
        torvalen::core::AgentContext& ctx = parts.ctx;
        const quint16 web = freePort();
        quint16 net = freePort();
        for (int i = 0; i < 10 && net == web; ++i)
            net = freePort();
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("WebPort"), int(web));
        ctx.settings.SettingWrite(QStringLiteral("TORVALEN"), QStringLiteral("NetPort"), int(net));
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        parts.statusServers.WebInit();
        parts.statusServers.NetInit();
        ctx.pollCycle.setPollTimerEnabled(false);  // the cycles below are the only ones

        // The longest gap between two ticks of a 5 ms timer, and the most CPU time the thread
        // spent between two ticks.
        QElapsedTimer sinceTick;
        qint64 maxGap = 0;
        double cpuAtTick = 0, maxBusy = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            maxGap = qMax(maxGap, sinceTick.elapsed());
            sinceTick.restart();
            const double cpu = threadCpuMs();
            maxBusy = qMax(maxBusy, cpu - cpuAtTick);
            cpuAtTick = cpu;
        });

        PageClient client(web);
        qint64 bestLaterGap = -1;
        double worstBusy = 0;
        for (int cycle = 0; cycle < 4; ++cycle) {
            ticker.start(5);
            sinceTick.start();
            cpuAtTick = threadCpuMs();
            maxGap = 0;
            maxBusy = 0;
            client.take();
            const double cpu0 = threadCpuMs();
            QElapsedTimer wall;
            wall.start();
            ctx.pollCycle.PollAll();
            const double cpu = threadCpuMs() - cpu0;
            const qint64 took = wall.elapsed();
            // The page of the finished cycle is built and served as well.
            QElapsedTimer after;
            after.start();
            while (after.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            maxGap = qMax(maxGap, sinceTick.elapsed());
            maxBusy = qMax(maxBusy, threadCpuMs() - cpuAtTick);
            ticker.stop();
            const auto [firstByte, pages] = client.take();
            std::printf(
                "N=%5d %s  event loop CPU %7.1f ms  wall %6lld ms | longest stall %4lld ms, "
                "longest stretch of work %5.1f ms CPU | page: first byte within %4lld ms, %4d "
                "pages\n",
                n, cycle == 0 ? "first cycle" : "later cycle", cpu, static_cast<long long>(took),
                static_cast<long long>(maxGap), maxBusy, static_cast<long long>(firstByte), pages);
            std::fflush(stdout);
            worstBusy = qMax(worstBusy, maxBusy);
            if (cycle > 0 && (bestLaterGap < 0 || maxGap < bestLaterGap)) bestLaterGap = maxGap;
        }
        if (n == 32767) {
            std::printf(
                "N=32767: longest stretch of work %.1f ms CPU in any cycle; longest stall "
                "%lld ms in the best later cycle\n",
                worstBusy, static_cast<long long>(bestLaterGap));
            if (worstBusy > kMaxStallMs || bestLaterGap > kMaxStallMs) status = 1;
        }
    }
    if (status != 0)
        std::printf("FAILED: the event loop stalled for more than %lld ms\n", kMaxStallMs);
    return status;
}
