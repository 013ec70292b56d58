#include "servers/StatusServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/AgentContext.h"
#include "servers/StatusPage.h"
#include "servers/XmlStatusPort.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;
using test::fetch;
using test::waitFor;

namespace {

constexpr quint64 kMB = 1048576;

// A plain blocking socket connected to `port` on 127.0.0.1, with a receive buffer of
// `receiveBuffer` bytes when given; -1 when it cannot connect. Plain, so that the test
// decides when it reads and how it closes.
int connectPlain(quint16 port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class StatusServersTest : public ::testing::Test {
protected:
    StatusServersTest() : ctx(t.env()), servers(ctx) {
        t.env().setVolumes(&volumes);
        ctx.statusLog = &log;
        webPort = test::freePort();
        netPort = test::freePort();
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx.settings.SettingWrite("TORVALEN", "NetPort", int(netPort));
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;  // the service
    }
    ~StatusServersTest() override { ctx.pollCycle.setPollTimerEnabled(false); }

    // Starts the web server with the poll timer held, so that pages stay the same.
    void startWeb() {
        servers.WebInit();
        ASSERT_EQ(servers.page().server().State(), platform::TcpSocket::sckListening);
        ASSERT_TRUE(ctx.pollCycle.pollTimerEnabled());
        ctx.pollCycle.setPollTimerEnabled(false);
    }

    // `count` resources /v0, /v1, ... with descriptions of `letters` letters, each volume with
    // its own free space; then the XML port, a cycle and the web server: a large page, served.
    void serveLargePage(int count, int letters) {
        for (int i = 0; i < count; ++i) {
            const QString path = QString("/v%1").arg(i);
            ctx.Resources.ResourceAdd(path, QString(letters, QChar('a' + i % 26)), 0);
            volumes.set(path, quint64(i + 1) * kMB, 1000 * kMB);
        }
        servers.NetInit();
        ctx.pollCycle.PollAll();
        startWeb();
    }

    // A client that leaves the page unread in the system's buffers while it sends each of
    // `chunks`, 300 ms apart, then reads; returns what it got until the server closed.
    QByteArray readWithLateInput(const QList<QByteArray>& chunks) {
        QTcpSocket s;
        QByteArray got;
        bool closed = false;
        QObject::connect(&s, &QTcpSocket::disconnected, [&] { closed = true; });
        s.setReadBufferSize(1);
        s.connectToHost(QStringLiteral("127.0.0.1"), webPort);
        if (!waitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }) ||
            !waitFor([&] { return servers.page().server().openConnections() == 1; }))
            return {};
        for (const QByteArray& chunk : chunks) {
            waitFor([] { return false; }, 300);
            s.write(chunk);
        }
        waitFor([] { return false; }, 300);
        s.setReadBufferSize(0);
        QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
        got += s.readAll();
        if (!waitFor([&] { return closed; }, 15000)) return {};
        return got + s.readAll();
    }

    test::TestEnv t;
    test::FakeVolumes volumes;
    test::CaptureLog log;
    core::AgentContext ctx;
    servers::StatusServers servers;
    quint16 webPort = 0, netPort = 0;
};

TEST_F(StatusServersTest, InstallsItsLinks) {
    EXPECT_EQ(ctx.statusServers, &servers);
    EXPECT_EQ(ctx.xmlStatus, &servers.xml());
    EXPECT_EQ(ctx.netPort, &servers.xml());
    ctx.setup.setTxtNetPort("4242");
    ctx.setup.txtNetPortLostFocus();
    EXPECT_EQ(servers.xml().Port, 4242);
    {
        core::AgentContext other(t.env());
        { servers::StatusServers s(other); }
        EXPECT_EQ(other.statusServers, nullptr);
        EXPECT_EQ(other.xmlStatus, nullptr);
    }
}

TEST_F(StatusServersTest, WebPageForAnyRequestOverIPv4AndIPv6) {
    ASSERT_NE(webPort, 0);
    ctx.Resources.ResourceAdd("/data", "Søren's \"données\" – 東京", 10);
    volumes.set("/data", 20 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();
    startWeb();
    const QByteArray page = servers::BuildStatusPage(ctx);
    EXPECT_TRUE(page.contains("Søren's \"données\" – 東京"));  // UTF-8 on the wire
    for (const QByteArray& request :
         {QByteArray(), QByteArray("GET / HTTP/1.0\r\n\r\n"),
          QByteArray("POST /x/y?z HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc")}) {
        const test::FetchResult r = fetch(webPort, request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, page) << request.toStdString();
    }
    // A new cycle's document reaches the page.
    volumes.set("/data", 30 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();
    const QByteArray next = servers::BuildStatusPage(ctx);
    EXPECT_TRUE(next.contains("<CurrentMB><![CDATA[30]]></CurrentMB>"));
    EXPECT_EQ(fetch(webPort).data, next);
    const test::FetchResult v6 = fetch(webPort, "GET / HTTP/1.0\r\n\r\n", "::1");
    if (v6.error == QAbstractSocket::NetworkError ||
        v6.error == QAbstractSocket::SocketAddressNotAvailableError)
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(v6.data, next);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("\n").toStdString();
    EXPECT_EQ(servers.webLocalIP().count('.'), 3);
}

TEST_F(StatusServersTest, NothingListensInTheInteractiveProgram) {
    ctx.IsInteractive = true;
    servers.WebInit();
    servers.NetInit();
    EXPECT_EQ(servers.page().server().State(), platform::TcpSocket::sckClosed);
    EXPECT_EQ(servers.xml().server().State(), platform::TcpSocket::sckClosed);
    EXPECT_FALSE(ctx.pollCycle.pollTimerEnabled());
    ctx.Resources.ResourceAdd("/fine", "", 1);
    volumes.set("/fine", 5 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();  // an alert-free cycle does not open the XML port either
    EXPECT_EQ(servers.xml().server().State(), platform::TcpSocket::sckClosed);
    EXPECT_TRUE(fetch(netPort).refused);
}

TEST_F(StatusServersTest, TakenPortsAreReportedAndTheXmlPortTriesAgain) {
    auto taken = std::make_unique<QTcpServer>();
    ASSERT_TRUE(taken->listen(QHostAddress::Any, webPort));
    servers.WebInit();
    EXPECT_EQ(servers.page().server().State(), platform::TcpSocket::sckClosed);
    EXPECT_FALSE(ctx.pollCycle.pollTimerEnabled());
    auto takenNet = std::make_unique<QTcpServer>();
    ASSERT_TRUE(takenNet->listen(QHostAddress::Any, netPort));
    servers.NetInit();
    const QString web = QString(
                            "ERROR(WebInit) Port %1 is already in use by another service on "
                            "this machine.  Please choose another port.")
                            .arg(webPort);
    const QString net = QString(
                            "ERROR(NetInit): Port %1 is already in use by another service on "
                            "this machine.  Please choose another port.")
                            .arg(netPort);
    EXPECT_EQ(log.lines, QStringList({web, net}));

    ctx.Resources.ResourceAdd("/fine", "", 1);
    volumes.set("/fine", 5 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();  // alert-free: tries again, still taken
    EXPECT_EQ(log.lines, QStringList({web, net, net}));
    takenNet.reset();
    ctx.pollCycle.PollAll();  // and again: now it opens, with the ready text
    EXPECT_EQ(log.lines.size(), 3);
    EXPECT_EQ(servers.xml().server().State(), platform::TcpSocket::sckListening);
    EXPECT_EQ(fetch(netPort).data, "IBOKRUOK2");
}

TEST_F(StatusServersTest, OtherListenFailuresCarryNumberAndText) {
    ctx.config.NetPort = -5;  // never stored that way; shows the general form
    servers.NetInit();
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith("ERROR(NetInit): 10022-")) << log.lines[0].toStdString();
}

TEST_F(StatusServersTest, XmlPortOverCycles) {
    ctx.Resources.ResourceAdd("/a", "First ]]> one", 10);
    ctx.Resources.ResourceAdd("/b", "", 10);
    volumes.set("/a", 50 * kMB, 100 * kMB);
    volumes.set("/b", 60 * kMB, 100 * kMB);
    servers.NetInit();
    ASSERT_EQ(servers.xml().Port, qint16(netPort));
    test::FetchResult r = fetch(netPort, "anything\r\n");
    EXPECT_EQ(r.data, "IBOKRUOK2");
    EXPECT_TRUE(r.closed);

    ctx.pollCycle.PollAll();  // alert-free
    EXPECT_EQ(fetch(netPort).data, ctx.poll.StatusXml);
    EXPECT_EQ(ctx.poll.StatusXml.count("<resource>"), 2);

    volumes.set("/b", 10 * kMB, 100 * kMB);  // at the alert level
    ctx.pollCycle.PollAll();
    EXPECT_TRUE(fetch(netPort).refused);
    ctx.pollCycle.PollAll();
    EXPECT_TRUE(fetch(netPort).refused);

    volumes.set("/b", 11 * kMB, 100 * kMB);  // cleared
    ctx.pollCycle.PollAll();
    EXPECT_EQ(fetch(netPort).data, "IBOKRUOK2");
    ctx.pollCycle.PollAll();
    EXPECT_EQ(fetch(netPort).data, ctx.poll.StatusXml);
    EXPECT_TRUE(ctx.poll.StatusXml.contains("<CurrentMB><![CDATA[11]]></CurrentMB>"));
    EXPECT_TRUE(log.lines.isEmpty());
}

// Clients that connect, optionally send a request, and read until the server closes.
class ClientSwarm {
public:
    ClientSwarm(quint16 port, int total, int atOnce) : port_(port), total_(total) {
        for (int i = 0; i < atOnce; ++i)
            launch();
    }
    bool run(int ms) {
        return waitFor([&] { return finished_ == total_; }, ms);
    }
    QList<QByteArray> results;
    int failures = 0;

private:
    void launch() {
        if (started_ == total_) return;
        const int n = started_++;
        auto* s = new QTcpSocket;
        auto* data = new QByteArray;
        QObject::connect(s, &QTcpSocket::connected, s, [s, n] {
            if (n % 2) s->write("GET / HTTP/1.0\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, data] { *data += s->readAll(); });
        auto done = [this, s, data](bool ok) {
            s->disconnect();
            s->deleteLater();
            if (ok)
                results << *data;
            else
                ++failures;
            delete data;
            ++finished_;
            launch();
        };
        QObject::connect(s, &QTcpSocket::disconnected, s, [s, data, done] {
            *data += s->readAll();
            done(true);
        });
        QObject::connect(s, &QTcpSocket::errorOccurred, s, [done](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError) done(false);
        });
        s->connectToHost(QStringLiteral("127.0.0.1"), port_);
    }

    quint16 port_;
    int total_;
    int started_ = 0;
    int finished_ = 0;
};

TEST_F(StatusServersTest, ManyOverlappingClientsEachGetTheWholePage) {
    for (int i = 0; i < 80; ++i) {
        const QString path = QString("/vol%1").arg(i, 3, 10, QChar('0'));
        ctx.Resources.ResourceAdd(path, QString("Volume %1").arg(i), 100 * (i % 3));
        volumes.set(path, (50 + i) * kMB, 1000 * kMB);
    }
    ctx.pollCycle.PollAll();
    startWeb();
    const QByteArray page = servers::BuildStatusPage(ctx);
    ASSERT_GT(page.size(), 20000);
    ClientSwarm swarm(webPort, 2000, 64);
    ASSERT_TRUE(swarm.run(20000)) << swarm.results.size() << " done, " << swarm.failures
                                  << " failed";
    EXPECT_EQ(swarm.failures, 0);
    int identical = 0;
    for (const QByteArray& r : swarm.results)
        identical += r == page;
    EXPECT_EQ(identical, 2000);
    EXPECT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 0; }));
}

// A client that connects and then neither reads nor closes.
std::unique_ptr<QTcpSocket> idleClient(quint16 port) {
    auto s = std::make_unique<QTcpSocket>();
    s->setReadBufferSize(1);  // takes one byte and then nothing more
    s->connectToHost(QStringLiteral("127.0.0.1"), port);
    return s;
}

TEST_F(StatusServersTest, ConnectionLimitQueuesAndIdleClientsAreDropped) {
    servers::ResponseServer& web = servers.page().server();
    web.setMaxConnections(3);
    web.setIdleTimeoutMs(500);
    startWeb();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(idleClient(webPort));
    ASSERT_TRUE(waitFor([&] { return web.openConnections() == 3; }));
    // A fourth client waits instead of being refused, and is served once a place is free.
    QTcpSocket fourth;
    QByteArray got;
    QObject::connect(&fourth, &QTcpSocket::readyRead, [&] { got += fourth.readAll(); });
    fourth.connectToHost(QStringLiteral("127.0.0.1"), webPort);
    waitFor([] { return false; }, 200);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(fourth.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(web.openConnections(), 3);
    idle[0].reset();  // one closes: its place goes to the fourth
    ASSERT_TRUE(waitFor([&] { return got.endsWith("-->"); }));
    EXPECT_EQ(got, servers::BuildStatusPage(ctx));
    // The others never close: they are dropped after the idle time.
    EXPECT_TRUE(waitFor([&] { return web.openConnections() == 0; }, 5000));
}

TEST_F(StatusServersTest, ClientThatStopsReadingIsDropped) {
    for (int i = 0; i < 200; ++i)
        ctx.Resources.ResourceAdd(QString("/v%1").arg(i), QString(20000, QChar('x')), 0);
    servers.page().server().setIdleTimeoutMs(500);
    startWeb();
    auto slow = idleClient(webPort);
    ASSERT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 1; }));
    EXPECT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 0; }, 5000));
}

TEST_F(StatusServersTest, DataSentLateNeverCutsThePageShort) {
    // The page sits in the system's buffers, not yet read by the client, when the client sends
    // more data: closing at that point would reset the connection and throw the rest away.
    for (int i = 0; i < 100; ++i)
        ctx.Resources.ResourceAdd(QString("/v%1").arg(i), QString(5000, QChar('d')), 0);
    ctx.pollCycle.PollAll();
    startWeb();
    const QByteArray page = servers::BuildStatusPage(ctx);
    ASSERT_GT(page.size(), 1000000);
    const QByteArray got = readWithLateInput({QByteArray(1000, 'j')});
    EXPECT_EQ(got.size(), page.size());
    EXPECT_TRUE(got == page);
}

// A client whose request head has arrived whole is closed as soon as the page is out, without
// waiting for it to close; one that goes on sending after its head, while a large page is not
// yet read, still gets all of it: the close waits for its input.
TEST_F(StatusServersTest, CompleteRequestsAreClosedAtOnceAndLateInputStillGetsThePage) {
    ctx.Resources.ResourceAdd("/small", "Small", 0);
    ctx.pollCycle.PollAll();
    startWeb();
    const QByteArray small = servers::BuildStatusPage(ctx);
    struct Case {
        const char* name;
        QByteArray head;
        bool closedAtOnce;
    };
    const Case cases[] = {
        {"CR LF head", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", true},
        {"LF head", "GET / HTTP/1.0\n\n", true},
        {"unfinished head", "GET / HTTP/1.0\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain socket: it never closes its side before the end of the case.
        const int fd = connectPlain(webPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.head.constData(), size_t(c.head.size()), 0), c.head.size());
        QByteArray got;
        bool eof = false;
        ASSERT_TRUE(waitFor([&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.append(buf, n);
                if (n == 0) eof = true;
                if (n <= 0) break;
            }
            return eof;
        }));
        EXPECT_TRUE(got == small);
        if (c.closedAtOnce) {
            EXPECT_TRUE(
                waitFor([&] { return servers.page().server().openConnections() == 0; }, 3000));
        } else {
            waitFor([] { return false; }, 300);
            EXPECT_EQ(servers.page().server().openConnections(), 1);
        }
        ::close(fd);
        ASSERT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 0; }));
    }

    for (int i = 0; i < 100; ++i)
        ctx.Resources.ResourceAdd(QString("/v%1").arg(i), QString(5000, QChar('d')), 0);
    ctx.pollCycle.PollAll();
    const QByteArray page = servers::BuildStatusPage(ctx);
    ASSERT_GT(page.size(), 1000000);
    // The page is on its way (too large to be closed on at once in any case) when the head
    // arrives, then more input while the page is still in the system's buffers.
    const QByteArray got = readWithLateInput({"GET / HTTP/1.0\r\n\r\n", QByteArray(1000, 'j')});
    EXPECT_EQ(got.size(), page.size());
    EXPECT_TRUE(got == page);
}

// Clients that hold on to a place: one that never reads and sends a byte now and then (the page
// is not yet taken, so its input counts as activity), one that has read the whole page and goes
// on sending a byte now and then, and one that sends without end. None of them closes.
TEST_F(StatusServersTest, TricklingAndEndlessClientsLoseTheirPlaceWithinTheLifetime) {
    for (int i = 0; i < 150; ++i)
        ctx.Resources.ResourceAdd(QString("/v%1").arg(i), QString(40000, QChar('w')), 0);
    ctx.pollCycle.PollAll();
    servers::ResponseServer& web = servers.page().server();
    web.setMaxConnections(3);
    web.setIdleTimeoutMs(600);
    web.setLifetimeMs(2500);
    startWeb();
    const QByteArray page = servers.page().page();
    ASSERT_GT(page.size(), 10000000);  // more than the system's buffers hold

    struct Client {
        QTcpSocket socket;
        QByteArray got;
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
        c->socket.connectToHost(QStringLiteral("127.0.0.1"), webPort);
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
    ASSERT_TRUE(waitFor([&] { return web.openConnections() == 3; }));
    // Every place is freed within the lifetime, however the clients behave.
    EXPECT_TRUE(waitFor([&] { return web.openConnections() == 0; }, 2500 + 3000));
    EXPECT_TRUE(waitFor([&] { return stalled.dropped && reader.dropped && flooder.dropped; }));
    EXPECT_EQ(reader.got, page);  // the reader had the whole page before it was dropped
    trickle.stop();
    flood.stop();
    // The freed places serve new clients.
    const test::FetchResult r = fetch(webPort);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.data == page);
}

// A client that reads a large page slowly but steadily keeps its place past the idle time-out:
// data moves, even while the system's buffer is too full to take more of the page.
TEST_F(StatusServersTest, ASlowSteadyReaderIsNotIdle) {
    for (int i = 0; i < 100; ++i)
        ctx.Resources.ResourceAdd(QString("/v%1").arg(i), QString(40000, QChar('s')), 0);
    ctx.pollCycle.PollAll();
    servers::ResponseServer& web = servers.page().server();
    web.setIdleTimeoutMs(400);
    startWeb();
    const QByteArray page = servers.page().page();
    ASSERT_GT(page.size(), 4000000);
    const int fd = connectPlain(webPort, 16384);
    ASSERT_GE(fd, 0);
    QByteArray got;
    bool closed = false, failed = false;
    char buf[65536];
    const auto readSome = [&](size_t most) {
        const ssize_t n = ::recv(fd, buf, most, MSG_DONTWAIT);
        if (n > 0) got.append(buf, n);
        closed = closed || n == 0;
        failed = failed || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    // 8 KB every 50 ms for three seconds, more than seven idle time-outs.
    for (int i = 0; i < 60 && !closed && !failed; ++i) {
        readSome(8192);
        waitFor([] { return false; }, 50);
    }
    EXPECT_FALSE(closed || failed);
    EXPECT_EQ(web.openConnections(), 1);
    EXPECT_LT(got.size(), page.size());  // the page was still on its way
    waitFor([&] {
        for (int i = 0; i < 64 && !closed && !failed; ++i)
            readSome(sizeof buf);
        return closed || failed;
    });
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got == page);
}

// Every client served the same page shares one copy of its bytes: the head with the countdown
// is built again every second, the rows only when the table changes, and the status document
// is the cycle's own.
TEST_F(StatusServersTest, ThePageIsBuiltOncePerChange) {
    ctx.Resources.ResourceAdd("/data", "Data", 10);
    volumes.set("/data", 20 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();
    startWeb();
    const QByteArray first = servers.page().page();
    EXPECT_EQ(fetch(webPort).data, first);
    struct {
        const char* what;
        std::function<void()> change;
        bool head, rows, xml;  // the pieces that change
    } changes[] = {
        {"countdown", [&] { ctx.poll.PollCountdown += 1; }, true, false, false},
        {"cycle",
         [&] {
             volumes.set("/data", 30 * kMB, 100 * kMB);
             ctx.pollCycle.PollAll();
         },
         false, true, true},
        {"cycle that changes nothing", [&] { ctx.pollCycle.PollAll(); }, false, false, false},
        {"polling", [&] { ctx.poll.IsPolling = true; }, true, true, false},
        {"table",
         [&] {
             ctx.poll.IsPolling = false;
             ctx.Resources[1].Description = "Changed";
         },
         true, true, false},
        {"a resource added", [&] { ctx.Resources.ResourceAdd("/more", "", 0); }, true, true, false},
    };
    // A piece is the same when it is the same bytes or the same file.
    const auto piece = [](const platform::Response& r, int i) -> const void* {
        return r.files[i] ? static_cast<const void*>(r.files[i].get()) : r.parts[i].constData();
    };
    platform::Response before = servers.page().pageParts();
    QByteArray beforePage = first;
    for (const auto& c : changes) {
        const platform::Response same = servers.page().pageParts();
        for (int i = 0; i < platform::Response::kParts; ++i)
            EXPECT_EQ(piece(same, i), piece(before, i)) << c.what << i;
        c.change();
        const platform::Response now = servers.page().pageParts();
        const QByteArray page = servers.page().page();
        EXPECT_EQ(page != beforePage, c.head || c.rows || c.xml) << c.what;
        EXPECT_EQ(page, servers::BuildStatusPage(ctx)) << c.what;
        EXPECT_EQ(fetch(webPort).data, page) << c.what;
        EXPECT_EQ(piece(now, 0) != piece(before, 0), c.head) << c.what;
        EXPECT_EQ(piece(now, 1) != piece(before, 1), c.rows) << c.what;
        EXPECT_EQ(piece(now, 2) != piece(before, 2), c.xml) << c.what;
        // The document is the cycle's, shared with the XML port, never a copy.
        EXPECT_EQ(now.parts[2].constData(), ctx.poll.StatusXml.constData()) << c.what;
        before = now;
        beforePage = page;
    }
}

// Clients that go away in the middle of a large page (closing with the page unread, which
// resets the connection) cost their connections and nothing else: the server, which sends large
// pieces with sendfile, is not stopped by the broken pipes, and serves the next client whole.
TEST_F(StatusServersTest, ClientsLeavingMidPageDoNotStopTheServer) {
    serveLargePage(50, 4000);
    const QByteArray page = servers.page().page();
    // Rows and document are files; the document's is the XML port's, not a copy.
    const platform::Response parts = servers.page().pageParts();
    ASSERT_TRUE(parts.files[1] && parts.files[2]);
    EXPECT_EQ(servers.xml().response().files[0], parts.files[2]);
    EXPECT_TRUE(fetch(netPort).data == ctx.poll.StatusXml);
    // Clients on another thread, so that their resets arrive while the server is sending: each
    // reads a little of the page and closes. Bounded in count and time.
    std::atomic<bool> done{false};
    std::atomic<int> left{0};
    std::thread clients([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int n = 0; n < 4000 && std::chrono::steady_clock::now() < until; ++n) {
            const int fd = connectPlain(webPort);
            if (fd < 0) continue;
            char buf[8192];
            if (::recv(fd, buf, sizeof buf, 0) > 0) ++left;
            ::close(fd);
        }
        done = true;
    });
    waitFor([&] { return done.load(); }, 10000);
    clients.join();
    EXPECT_GT(left.load(), 0);
    ASSERT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 0; }));
    EXPECT_TRUE(fetch(webPort).data == page);
}

// A client that reads slowly gets the page as it stood when it connected, byte for byte,
// whatever changes while it is on its way: the countdown ticks, a cycle starts and ends with
// new values, the table changes.
TEST_F(StatusServersTest, ASlowClientGetsThePageOfItsMoment) {
    serveLargePage(100, 40000);
    ASSERT_GT(servers.page().page().size(), 4000000);  // more than the system's buffers hold
    // The large rows go out as a file; a document this large stays the cycle's bytes, which
    // the XML port shares.
    const platform::Response parts = servers.page().pageParts();
    EXPECT_TRUE(parts.files[1] && !parts.files[2] && !parts.files[0]);
    EXPECT_EQ(servers.xml().response().parts[0].constData(), ctx.poll.StatusXml.constData());
    EXPECT_TRUE(fetch(netPort).data == ctx.poll.StatusXml);
    const auto newValues = [&](int add) {
        for (int i = 0; i < 100; ++i)
            volumes.set(QString("/v%1").arg(i), quint64(i + 1 + add) * kMB, 1000 * kMB);
    };
    struct {
        const char* what;
        std::vector<std::function<void()>> steps;  // one after each stretch read
    } cases[] = {
        {"the countdown ticks",
         {[&] { ctx.pollCycle.Tick(); }, [&] { ctx.pollCycle.Tick(); },
          [&] { ctx.pollCycle.Tick(); }}},
        {"a cycle ends",
         {[&] { ctx.pollCycle.Tick(); },
          [&] {
              newValues(7);
              ctx.pollCycle.PollAll();
          },
          [&] { ctx.pollCycle.Tick(); }}},
        {"a cycle starts, then ends",
         {[&] { ctx.poll.IsPolling = true; },
          [&] {
              ctx.poll.IsPolling = false;
              newValues(11);
              ctx.pollCycle.PollAll();
          }}},
        {"the table changes",
         {[&] { ctx.Resources[3].Description = "Changed"; }, [&] { ctx.pollCycle.Tick(); }}},
    };
    for (const auto& c : cases) {
        const QByteArray expected = servers::BuildStatusPage(ctx);
        const int fd = connectPlain(webPort, 65536);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 1; }));
        QByteArray got;
        bool closed = false;
        // Reads what is there while the server runs, until `until` bytes or the close.
        const auto readTo = [&](qsizetype until) {
            char buf[65536];
            waitFor([&] {
                while (got.size() < until) {
                    const ssize_t n =
                        ::recv(fd, buf, size_t(qMin<qsizetype>(sizeof buf, until - got.size())),
                               MSG_DONTWAIT);
                    if (n > 0) {
                        got.append(buf, n);
                        continue;
                    }
                    closed = n == 0;
                    break;
                }
                return closed || got.size() >= until;
            });
        };
        const qsizetype stretch = expected.size() / qsizetype(c.steps.size() + 1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            readTo(stretch * qsizetype(i + 1));
            ASSERT_FALSE(closed) << c.what;
            c.steps[i]();
        }
        readTo(expected.size() + 1);  // to the close
        ::close(fd);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(got.size(), expected.size()) << c.what;
        EXPECT_TRUE(got == expected) << c.what;
        // A client connecting now gets the page as it stands now.
        const QByteArray now = servers::BuildStatusPage(ctx);
        EXPECT_NE(now, expected) << c.what;
        EXPECT_TRUE(fetch(webPort).data == now) << c.what;
        ASSERT_TRUE(waitFor([&] { return servers.page().server().openConnections() == 0; }));
    }
}

}  // namespace
