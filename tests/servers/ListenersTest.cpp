// The three listeners of the agent (status page, XML status port, metrics endpoint) share one
// connection layer: the same limits against slow and greedy clients, the same listen addresses
// and allowed clients. Every case runs against all three over real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/AgentContext.h"
#include "servers/StatusServers.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;
using test::waitFor;

namespace {

constexpr quint64 kMB = 1048576;
const QByteArray kMetricsRequest = "GET /metrics HTTP/1.1\r\nHost: agent\r\n\r\n";

bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// What a client got: all bytes until the server ended the connection, and how it ended.
struct Got {
    QByteArray data;
    bool closed = false;  // an orderly end after the data
    bool reset = false;   // the server reset the connection
    bool refused = false;
};

// Connects from `source` (empty: the system's choice) to host:port, sends `request` and reads
// until the server ends the connection or 10 s pass. Plain sockets, so that a reset is told
// from an orderly close.
Got fetchFrom(const QString& source, const QString& host, quint16 port,
              const QByteArray& request = QByteArray()) {
    Got g;
    auto address = [](const QString& text, quint16 p, sockaddr_storage* out) {
        platform::IpAddress a;
        if (!platform::IpAddress::parse(text, &a)) return socklen_t(0);
        *out = {};
        if (a.v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(p);
            std::memcpy(in6->sin6_addr.s6_addr, a.bytes.data(), 16);
            return socklen_t(sizeof *in6);
        }
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(p);
        std::memcpy(&in->sin_addr, a.bytes.data(), 4);
        return socklen_t(sizeof *in);
    };
    sockaddr_storage to{}, from{};
    const socklen_t toLen = address(host, port, &to);
    if (toLen == 0) return g;
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return g;
    if (!source.isEmpty()) {
        const socklen_t fromLen = address(source, 0, &from);
        if (fromLen == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) {
            ::close(fd);
            return g;
        }
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen);
    bool connected = false, ended = false;
    waitFor([&] {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == ECONNREFUSED) g.refused = true;
        connected = error == 0;
        return true;
    });
    if (connected && !request.isEmpty())
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    if (connected) {
        waitFor([&] {
            char buf[65536];
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    g.data.append(buf, n);
                    continue;
                }
                if (n == 0) g.closed = ended = true;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    g.reset = errno == ECONNRESET;
                    ended = true;
                }
                break;
            }
            return ended;
        });
    }
    ::close(fd);
    return g;
}

// The body of a complete HTTP response with Content-Length; empty when it is not one.
QByteArray httpBody(const QByteArray& response) {
    const qsizetype end = response.indexOf("\r\n\r\n");
    if (end < 0) return {};
    const qsizetype cl = response.indexOf("\r\nContent-Length: ");
    if (cl < 0 || cl > end) return {};
    const qint64 length = response.mid(cl + 18, end - cl - 18).split('\r')[0].toLongLong();
    if (response.size() != end + 4 + length) return {};
    return response.mid(end + 4);
}

// The agent's servers with a poll timer held by the test.
class ListenersTest : public ::testing::Test {
protected:
    ListenersTest() : ctx(t.env()), servers(ctx) {
        t.env().setVolumes(&volumes);
        ctx.statusLog = &log;
        webPort = test::freePort();
        netPort = test::freePort();
        metricsPort = test::freePort();
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx.settings.SettingWrite("TORVALEN", "NetPort", int(netPort));
        ctx.settings.SettingWrite("TORVALEN", "MetricsPort", int(metricsPort));
        ctx.config.ConfigLoad();  // the first load makes the setup state (and an empty table)
    }
    ~ListenersTest() override { ctx.pollCycle.setPollTimerEnabled(false); }

    void addResources(int n, int descriptionLength) {
        for (int i = 0; i < n; ++i) {
            const QString path = QString("/vol%1").arg(i, 5, 10, QChar('0'));
            ctx.Resources.ResourceAdd(path, QString(descriptionLength, QChar('d')), 0);
            volumes.set(path, (50 + i % 100) * kMB, 1000 * kMB);
        }
    }

    // Loads the settings, runs a cycle and starts the three listeners.
    void start() {
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;  // the service
        ctx.pollCycle.PollAll();
        servers.WebInit();
        servers.NetInit();
        ctx.pollCycle.setPollTimerEnabled(false);
    }

    struct Listener {
        const char* name;
        servers::ResponseServer& server;
        quint16 port;
        QByteArray request;                            // what a client sends
        std::function<bool(const QByteArray&)> whole;  // a complete answer
    };
    std::vector<Listener> listeners() {
        return {
            {"status page", servers.page().server(), webPort, "GET / HTTP/1.0\r\n\r\n",
             [this](const QByteArray& got) { return got == servers.page().page(); }},
            {"XML port", servers.xml().server(), netPort, QByteArray(),
             [this](const QByteArray& got) {
                 return !got.isEmpty() && got == servers.xml().statusText();
             }},
            {"metrics", servers.metrics().server(), metricsPort,
             "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
             [](const QByteArray& got) {
                 return got.startsWith("HTTP/1.1 200 OK\r\n") &&
                        httpBody(got).contains("torvalen_build_info");
             }},
        };
    }

    QByteArray scrape() {
        return httpBody(
            fetchFrom(QString(), "127.0.0.1", metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").data);
    }

    test::TestEnv t;
    test::FakeVolumes volumes;
    test::CaptureLog log;
    core::AgentContext ctx;
    servers::StatusServers servers;
    quint16 webPort = 0, netPort = 0, metricsPort = 0;
};

// Clients that hold on to a place: one that never reads and sends a byte now and then, one
// that has read its whole answer and goes on sending a byte now and then, and one that sends
// without end. None of them closes. On every listener each loses its place within the
// lifetime, and the freed places serve new clients.
TEST_F(ListenersTest, SlowClientsLoseTheirPlaceWithinTheLifetime) {
    addResources(300, 40000);  // answers larger than the system's buffers hold
    start();
    for (const Listener& l : listeners()) {
        SCOPED_TRACE(l.name);
        l.server.setMaxConnections(3);
        l.server.setIdleTimeoutMs(600);
        l.server.setLifetimeMs(2500);
        struct Client {
            QTcpSocket socket;
            QByteArray got;
            bool connected = false;
            bool dropped = false;
        };
        Client stalled, reader, flooder;
        stalled.socket.setReadBufferSize(1);
        flooder.socket.setReadBufferSize(1);
        QObject::connect(&reader.socket, &QTcpSocket::readyRead,
                         [&] { reader.got += reader.socket.readAll(); });
        for (Client* c : {&stalled, &reader, &flooder}) {
            QObject::connect(&c->socket, &QTcpSocket::disconnected, [c] { c->dropped = true; });
            QObject::connect(&c->socket, &QTcpSocket::errorOccurred, [c] { c->dropped = true; });
            // The two that ask, ask once.
            QObject::connect(&c->socket, &QTcpSocket::connected, [c, &l, &flooder] {
                c->connected = true;
                if (c != &flooder) c->socket.write(l.request);
            });
            c->socket.connectToHost(QStringLiteral("127.0.0.1"), l.port);
        }
        QTimer trickle, flood;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            for (Client* c : {&stalled, &reader}) {
                if (c->socket.state() == QAbstractSocket::ConnectedState) c->socket.write("x", 1);
            }
        });
        QObject::connect(&flood, &QTimer::timeout, [&] {
            if (flooder.socket.state() == QAbstractSocket::ConnectedState &&
                flooder.socket.bytesToWrite() < 65536)
                flooder.socket.write(QByteArray(16384, 'f'));
        });
        trickle.start(150);
        flood.start(5);
        ASSERT_TRUE(
            waitFor([&] { return stalled.connected && reader.connected && flooder.connected; }));
        EXPECT_GE(l.server.openConnections(), 1);
        // Every place is freed within the lifetime, however the clients behave.
        EXPECT_TRUE(waitFor([&] { return l.server.openConnections() == 0; }, 2500 + 3000));
        EXPECT_TRUE(waitFor([&] { return stalled.dropped && reader.dropped && flooder.dropped; }));
        // The reader had its whole answer before it was dropped.
        EXPECT_TRUE(l.whole(reader.got)) << reader.got.size();
        trickle.stop();
        flood.stop();
        // The freed places serve new clients.
        const Got g = fetchFrom(QString(), "127.0.0.1", l.port, l.request);
        EXPECT_TRUE(g.closed);
        EXPECT_TRUE(l.whole(g.data)) << g.data.size();
    }
}

// 600 connections from one address that send a byte and then nothing: that address gets at
// most the connections one address may hold, the others are reset at once and counted, and a
// client from another address is served at once on every listener.
TEST_F(ListenersTest, OneAddressCannotTakeEveryPlace) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    addResources(20, 10);
    start();
    for (const Listener& l : listeners()) {
        SCOPED_TRACE(l.name);
        std::vector<int> held;
        for (int i = 0; i < 600; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(l.port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            held.push_back(fd);
        }
        for (int fd : held)
            ::send(fd, "G", 1, MSG_NOSIGNAL);
        const platform::ResponseListener& listener = l.server.listener();
        const quint64 before = listener.refused(platform::ResponseListener::Refusal::AddressLimit);
        EXPECT_TRUE(waitFor([&] {
            return listener.refused(platform::ResponseListener::Refusal::AddressLimit) - before >=
                   600 - servers::ResponseServer::kMaxPerAddress;
        }));
        EXPECT_LE(l.server.openConnections(), servers::ResponseServer::kMaxPerAddress);
        // Another address is served while they hold on.
        const Got g = fetchFrom("127.0.0.2", "127.0.0.1", l.port, l.request);
        EXPECT_TRUE(g.closed);
        EXPECT_TRUE(l.whole(g.data)) << g.data.left(200).toStdString();
        EXPECT_GE(l.server.openConnections(), 1);  // the held ones are still there
        for (int fd : held)
            ::close(fd);
        EXPECT_TRUE(waitFor([&] { return l.server.openConnections() == 0; }));
    }
    // The resets are in the metrics, each listener and reason, and in the log, once.
    const QByteArray page = scrape();
    for (const char* name : {"status_page", "xml_port", "metrics"}) {
        const QByteArray line = QByteArray("\ntorvalen_connections_refused_total{listener=\"") +
                                name + "\",reason=\"address_limit\"} ";
        const qsizetype at = page.indexOf(line);
        ASSERT_GE(at, 0) << name << "\n" << page.toStdString();
        EXPECT_GE(page.mid(at + line.size()).split('\n')[0].toLongLong(),
                  600 - servers::ResponseServer::kMaxPerAddress)
            << name;
    }
    EXPECT_EQ(log.lines.filter("already held 16 connections").size(), 1)
        << log.lines.join("\n").toStdString();
}

// A client that closes each connection as soon as it has its answer and opens the next at once
// stays within its places: accepting runs ahead of the other events, so closes of its own may
// still be pending when it connects again, and they are looked at before it is refused. Four
// such clients from one address, on threads of their own, while the event loop serves them.
TEST_F(ListenersTest, ClientsReconnectingAtOnceAreNotRefused) {
    addResources(10, 10);
    start();
    for (const Listener& l : listeners()) {
        SCOPED_TRACE(l.name);
        const platform::ResponseListener& listener = l.server.listener();
        const quint64 before = listener.refused(platform::ResponseListener::Refusal::AddressLimit);
        std::atomic<int> answered{0}, failed{0}, running{4};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                for (int n = 0; n < 5000 && std::chrono::steady_clock::now() < until; ++n) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd < 0) break;
                    const timeval limit{5, 0};  // connect and every read are bounded
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(l.port);
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
                    if (ok && !l.request.isEmpty())
                        ::send(fd, l.request.constData(), size_t(l.request.size()), MSG_NOSIGNAL);
                    for (int reads = 0; ok && reads < 10000; ++reads) {
                        char buf[65536];
                        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                        if (got == 0) break;
                        if (got < 0) ok = false;
                    }
                    ::close(fd);
                    ++(ok ? answered : failed);
                }
                --running;
            });
        }
        waitFor([&] { return running.load() == 0; }, 20000);
        for (std::thread& c : clients)
            c.join();
        EXPECT_GT(answered.load(), 0);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(listener.refused(platform::ResponseListener::Refusal::AddressLimit), before);
    }
}

// AllowedClients: a client outside the networks is reset before anything is sent or read, over
// IPv4 and IPv6; clients inside are served. The resets are counted, and logged at most once a
// report interval with their count.
TEST_F(ListenersTest, ClientsOutsideAllowedClientsAreResetAtAccept) {
    const bool v6 = hasIpv6Loopback();
    ctx.settings.SettingWrite("TORVALEN", "AllowedClients", "127.0.0.0/30, 10.0.0.0/8 not-a-net");
    servers.policy().setReportIntervalMs(400);
    addResources(3, 10);
    start();
    EXPECT_EQ(log.lines.filter("\"not-a-net\" is not a network").size(), 1)
        << log.lines.join("\n").toStdString();
    for (const Listener& l : listeners()) {
        SCOPED_TRACE(l.name);
        const Got inside = fetchFrom("127.0.0.2", "127.0.0.1", l.port, l.request);
        EXPECT_TRUE(l.whole(inside.data));
        for (const char* source : {"127.0.0.4", "127.0.9.1"}) {
            SCOPED_TRACE(source);
            const Got outside = fetchFrom(source, "127.0.0.1", l.port, l.request);
            EXPECT_TRUE(outside.data.isEmpty()) << outside.data.left(100).toStdString();
            EXPECT_TRUE(outside.reset);
        }
        if (v6) {
            const Got outside = fetchFrom(QString(), "::1", l.port, l.request);
            EXPECT_TRUE(outside.data.isEmpty());
            EXPECT_TRUE(outside.reset);
        }
    }
    const int perListener = v6 ? 3 : 2;
    const QByteArray page = scrape();
    for (const char* name : {"status_page", "xml_port", "metrics"}) {
        EXPECT_TRUE(page.contains(QByteArray("\ntorvalen_connections_refused_total{listener=\"") +
                                  name + "\",reason=\"not_allowed\"} " +
                                  QByteArray::number(perListener) + "\n"))
            << name << "\n"
            << page.toStdString();
    }
    // The first reset was logged at once, the others together after the interval.
    const QStringList first = log.lines.filter("outside AllowedClients");
    ASSERT_GE(first.size(), 1);
    EXPECT_TRUE(first[0].startsWith("WARNING: 1 connection(s)")) << first[0].toStdString();
    EXPECT_TRUE(waitFor([&] { return log.lines.filter("outside AllowedClients").size() == 2; }));
    EXPECT_TRUE(log.lines.filter("outside AllowedClients")[1].startsWith(
        QString("WARNING: %1 connection(s)").arg(3 * perListener - 1)))
        << log.lines.join("\n").toStdString();

    // ::1 allowed too: the IPv6 client is served.
    if (v6) {
        ctx.settings.SettingWrite("TORVALEN", "AllowedClients", "127.0.0.0/30 ::1/128");
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        servers.WebInit();
        servers.NetInit();
        ctx.pollCycle.setPollTimerEnabled(false);
        for (const Listener& l : listeners()) {
            SCOPED_TRACE(l.name);
            EXPECT_TRUE(l.whole(fetchFrom(QString(), "::1", l.port, l.request).data));
        }
    }
}

// ListenAddress: the listeners bind only there. An entry that is not an address, and an
// address that is not this machine's, are each warned about once and skipped.
TEST_F(ListenersTest, ListenAddressesBindOnlyThere) {
    ctx.settings.SettingWrite("TORVALEN", "ListenAddress", "127.0.0.1 nonsense,192.0.2.1");
    addResources(2, 10);
    start();
    for (const Listener& l : listeners()) {
        SCOPED_TRACE(l.name);
        EXPECT_TRUE(l.whole(fetchFrom(QString(), "127.0.0.1", l.port, l.request).data));
        EXPECT_TRUE(fetchFrom(QString(), "127.0.0.2", l.port, l.request).refused);
        if (hasIpv6Loopback()) {
            EXPECT_TRUE(fetchFrom(QString(), "::1", l.port, l.request).refused);
        }
    }
    // Reopening the XML port does not repeat the warnings.
    servers.NetInit();
    EXPECT_EQ(log.lines.filter("ListenAddress \"nonsense\" is not an IP address").size(), 1)
        << log.lines.join("\n").toStdString();
    EXPECT_EQ(log.lines.filter("ListenAddress \"192.0.2.1\"").size(), 1)
        << log.lines.join("\n").toStdString();
    EXPECT_TRUE(log.lines.filter("ERROR").isEmpty()) << log.lines.join("\n").toStdString();

    if (hasIpv6Loopback()) {
        ctx.settings.SettingWrite("TORVALEN", "ListenAddress", "::1");
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        servers.WebInit();
        servers.NetInit();
        ctx.pollCycle.setPollTimerEnabled(false);
        for (const Listener& l : listeners()) {
            SCOPED_TRACE(l.name);
            EXPECT_TRUE(l.whole(fetchFrom(QString(), "::1", l.port, l.request).data));
            EXPECT_TRUE(fetchFrom(QString(), "127.0.0.1", l.port, l.request).refused);
        }
    }

    // Nothing usable: the listeners stay closed and say so.
    ctx.settings.SettingWrite("TORVALEN", "ListenAddress", "nowhere");
    ctx.config.ConfigLoad();
    servers.WebInit();
    ctx.pollCycle.setPollTimerEnabled(false);
    EXPECT_EQ(servers.page().server().State(), platform::TcpSocket::sckClosed);
    EXPECT_FALSE(log.lines.filter("ERROR(WebInit): 10049-").isEmpty())
        << log.lines.join("\n").toStdString();
}

// Repeated and overlapping addresses open one socket each; multicast and broadcast ones none;
// a long list is cut with a warning. Every listener is served where the list says; each
// warning is logged once for as long as the agent runs.
TEST_F(ListenersTest, ListenAddressesAreMergedAndCapped) {
    const bool v6 = hasIpv6Loopback();
    QStringList many;
    for (int i = 1; i <= 100; ++i)
        many << QString("127.0.0.%1").arg(i);
    struct Case {
        QString list;
        int sockets;
        QStringList served, refused;  // client source/target addresses
        QStringList warnings;         // each logged once
        bool needsV6;
    };
    const QList<Case> cases = {
        {"127.0.0.1 127.0.0.1",
         1,
         {"127.0.0.1"},
         {"127.0.0.2"},
         {"\"127.0.0.1\" is given more than once"},
         false},
        {"0.0.0.0 127.0.0.1",
         1,
         {"127.0.0.1", "127.0.0.2"},
         {},
         {"\"127.0.0.1\" is covered by \"0.0.0.0\""},
         false},
        {"127.0.0.4, 127.0.0.3 0.0.0.0",
         1,
         {"127.0.0.5"},
         {},
         {"\"127.0.0.3\" is covered by \"0.0.0.0\"", "\"127.0.0.4\" is covered by \"0.0.0.0\""},
         false},
        {"127.0.0.6 ::ffff:127.0.0.6",
         1,
         {"127.0.0.6"},
         {"127.0.0.1"},
         {"\"127.0.0.6\" is given more than once"},
         false},
        {"224.0.0.1 255.255.255.255 127.0.0.1",
         1,
         {"127.0.0.1"},
         {},
         {"\"224.0.0.1\" is a multicast address", "\"255.255.255.255\" is the broadcast address"},
         false},
        {":: ::1 ff02::1",
         1,
         {"::1"},
         {"127.0.0.1"},
         {"\"::1\" is covered by \"::\"", "\"ff02::1\" is a multicast address"},
         true},
        {"0.0.0.0 ::1", 2, {"127.0.0.1", "::1"}, {}, {}, true},
        {many.join(' '),
         servers::ListenPolicy::kMaxListenAddresses,
         {"127.0.0.64"},
         {"127.0.0.65"},
         {"ListenAddress holds 100 entries; only the first 64 are used"},
         false},
    };
    addResources(1, 10);
    for (const Case& c : cases) {
        if (c.needsV6 && !v6) continue;
        SCOPED_TRACE(c.list.left(60).toStdString());
        log.lines.clear();
        ctx.settings.SettingWrite("TORVALEN", "ListenAddress", c.list);
        start();
        for (const Listener& l : listeners()) {
            SCOPED_TRACE(l.name);
            EXPECT_EQ(l.server.listener().listeningSockets(), c.sockets);
            for (const QString& a : c.served)
                EXPECT_TRUE(l.whole(fetchFrom(QString(), a, l.port, l.request).data))
                    << a.toStdString();
            for (const QString& a : c.refused)
                EXPECT_TRUE(fetchFrom(QString(), a, l.port, l.request).refused) << a.toStdString();
        }
        for (const QString& w : c.warnings)
            EXPECT_EQ(log.lines.filter(w).size(), 1) << w.toStdString() << "\n"
                                                     << log.lines.join("\n").toStdString();
        EXPECT_TRUE(log.lines.filter("ERROR").isEmpty()) << log.lines.join("\n").toStdString();
    }
}

long residentKB() {
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Clients of the metrics endpoint that do not read share the one page: 64 of them cost the
// agent less than two pages more memory.
TEST_F(ListenersTest, MetricsClientsShareOnePage) {
    addResources(32767, 20);
    start();
    const qint64 pageSize =
        httpBody(
            fetchFrom(QString(), "127.0.0.1", metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").data)
            .size();
    ASSERT_GT(pageSize, 8 * qint64(kMB));
    const long before = residentKB();
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 64; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->setReadBufferSize(1);
        // Spread over addresses, as 64 scrapers would be.
        s->bind(QHostAddress(QString("127.0.1.%1").arg(i + 1)), 0);
        QTcpSocket* raw = s.get();
        QObject::connect(raw, &QTcpSocket::connected, [raw] { raw->write(kMetricsRequest); });
        s->connectToHost(QStringLiteral("127.0.0.1"), metricsPort);
        clients.push_back(std::move(s));
    }
    ASSERT_TRUE(waitFor([&] { return servers.metrics().openConnections() == 64; }));
    waitFor([] { return false; }, 500);  // every response is on its way
    const long grown = residentKB() - before;
    EXPECT_LT(grown * 1024, 2 * pageSize) << grown << " KB for a page of " << pageSize;
}

}  // namespace
