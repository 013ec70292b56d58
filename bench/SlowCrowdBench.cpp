// Slow clients from many addresses against each of the agent's three listeners (status page,
// XML status port, metrics endpoint): 600 connections from 40 loopback addresses that send one
// byte and then nothing, more than the listener has places; meanwhile new clients fetch the
// answer one after another. Prints each listener's new-client latencies (median and maximum;
// goal: under 1 s). The servers run as in the agent, in this process.
// Usage: bench_slow_crowd [new clients per listener (20)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/AgentContext.h"
#include "servers/StatusServers.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

// Connects from 127.0.0.1, sends `request`, reads until the server ends the connection (10 s at
// most); the bytes read, 0 on failure.
qint64 fetch(quint16 port, const QByteArray& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qint64 got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        if (!request.isEmpty()) ::send(fd, request.constData(), size_t(request.size()), 0);
        char buf[65536];
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += n;
        }
    }
    ::close(fd);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::atoi(argv[1]) : 20;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    test::TestEnv t;
    test::FakeVolumes volumes;
    t.env().setVolumes(&volumes);
    core::AgentContext ctx(t.env());
    servers::StatusServers servers(ctx);
    const quint16 ports[3] = {test::freePort(), test::freePort(), test::freePort()};
    ctx.settings.SettingWrite("TORVALEN", "WebPort", int(ports[0]));
    ctx.settings.SettingWrite("TORVALEN", "NetPort", int(ports[1]));
    ctx.settings.SettingWrite("TORVALEN", "MetricsPort", int(ports[2]));
    ctx.config.ConfigLoad();
    for (int i = 0; i < 20; ++i) {
        const QString path = QStringLiteral("/vol%1").arg(i);
        ctx.Resources.ResourceAdd(path, QStringLiteral("volume"), 0);
        volumes.set(path, 500ULL << 20, 1000ULL << 20);
    }
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    ctx.pollCycle.PollAll();
    servers.WebInit();
    servers.NetInit();
    ctx.pollCycle.setPollTimerEnabled(false);
    const char* names[3] = {"status page", "XML port", "metrics"};
    const QByteArray requests[3] = {"GET / HTTP/1.0\r\n\r\n", QByteArray(),
                                    "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n"};
    std::printf("bench_slow_crowd: 600 slow connections from 40 addresses on each listener\n");
    for (int l = 0; l < 3; ++l) {
        std::vector<int> held;
        for (int i = 0; i < 600; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in from{}, to{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000A00 + 1 + i % 40);
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            to.sin_family = AF_INET;
            to.sin_port = htons(ports[l]);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            held.push_back(fd);
        }
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int fd : held)
            ::send(fd, "G", 1, MSG_NOSIGNAL);
        std::vector<qint64> ms;
        std::atomic<bool> done{false};
        int failed = 0;
        std::thread clients([&] {
            for (int s = 0; s < samples; ++s) {
                // The slow ones send a byte now and then, as slowloris does.
                for (int fd : held)
                    ::send(fd, "E", 1, MSG_NOSIGNAL);
                QElapsedTimer one;
                one.start();
                if (fetch(ports[l], requests[l]) <= 0) ++failed;
                ms.push_back(one.elapsed());
            }
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        clients.join();
        std::sort(ms.begin(), ms.end());
        std::printf(
            "  %-11s new clients: median %lld ms, max %lld ms (goal < 1000), %d without "
            "an answer; %d connections open\n",
            names[l], static_cast<long long>(ms[ms.size() / 2]), static_cast<long long>(ms.back()),
            failed,
            (l == 0   ? servers.page().server()
             : l == 1 ? servers.xml().server()
                      : servers.metrics().server())
                .listener()
                .openConnections());
        for (int fd : held)
            ::close(fd);
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return 0;
}
