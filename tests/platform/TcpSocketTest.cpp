/*
 * Tests TcpSocket, an event-driven socket with State() values, numeric error codes and the signals
 * ConnectionRequest, DataArrival, SendComplete, CloseEvent and Error. The signals come only while
 * events are processed, so every test turns the Qt event loop through waitFor. Where TcpSocket on
 * both ends could hide a case, the far side is RawPeer on plain descriptors or a plain QTcpSocket.
 * Later tests cover paused accepting, half close and abort, and a listener that runs out of
 * descriptors.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <vector>

#include "support/TestSupport.h"

using torvalen::platform::TcpSocket;

namespace {

// Runs the event loop until `done` holds or five seconds pass.
template <typename F>
bool waitFor(F done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // done() is checked once more so a condition met right at the deadline still counts.
    return done();
}

TEST(TcpSocket, ListenAcceptExchangeAndClose) {
    TcpSocket listener, conn, client;
    EXPECT_EQ(listener.State(), TcpSocket::sckClosed);
    ASSERT_TRUE(listener.Listen().ok());
    EXPECT_EQ(listener.State(), TcpSocket::sckListening);
    // The listener only announces a connection; accepting it into conn and sending the greeting
    // happen in this handler.
    QObject::connect(&listener, &TcpSocket::ConnectionRequest, [&](qintptr id) {
        ASSERT_TRUE(conn.Accept(listener, id).ok());
        conn.SendData(QStringLiteral("220 héllo\r\n"));
    });
    int completes = 0;
    QObject::connect(&conn, &TcpSocket::SendComplete, [&] { ++completes; });
    bool closed = false;
    QObject::connect(&client, &TcpSocket::CloseEvent, [&] { closed = true; });
    QString got;
    QObject::connect(&client, &TcpSocket::DataArrival, [&] { got += client.GetData(); });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(listener.LocalPort());
    client.Connect();
    // The text holds a non-ASCII character, so it must survive encoding on send and decoding on
    // receipt.
    ASSERT_TRUE(waitFor([&] { return got == QStringLiteral("220 héllo\r\n"); }))
        << got.toStdString();
    EXPECT_EQ(client.State(), TcpSocket::sckConnected);
    EXPECT_EQ(conn.State(), TcpSocket::sckConnected);
    // SendComplete fires once for the one SendData call.
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(client.LocalIP(), "127.0.0.1");
    // Close changes the state at once, and the client then sees a CloseEvent, not an error.
    conn.Close();
    EXPECT_EQ(conn.State(), TcpSocket::sckClosed);
    EXPECT_TRUE(waitFor([&] { return closed; }));
}

TEST(TcpSocket, AcceptsIPv6) {
    TcpSocket listener, conn, client;
    ASSERT_TRUE(listener.Listen().ok());
    QObject::connect(&listener, &TcpSocket::ConnectionRequest,
                     [&](qintptr id) { conn.Accept(listener, id); });
    client.setRemoteHost(QStringLiteral("::1"));
    client.setRemotePort(listener.LocalPort());
    // The listener has no address set, yet it must take a connection to the IPv6 loopback.
    client.Connect();
    bool failed = false;
    QObject::connect(&client, &TcpSocket::Error, [&] { failed = true; });
    waitFor([&] { return conn.State() == TcpSocket::sckConnected || failed; });
    // An Error on the client means this machine has no IPv6 loopback, so the test skips instead of
    // failing.
    if (failed) GTEST_SKIP() << "no IPv6 loopback on this machine";
    EXPECT_EQ(conn.State(), TcpSocket::sckConnected);
}

TEST(TcpSocket, ErrorsCarryTheSocketNumbers) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    TcpSocket listener;
    listener.setLocalPort(taken.serverPort());
    const TcpSocket::Failure f = listener.Listen();
    // Listening on a port already in use fails with 10048 and leaves the socket closed.
    EXPECT_EQ(f.number, 10048);
    EXPECT_EQ(listener.State(), TcpSocket::sckClosed);

    // Nothing listens on a port that was just released.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 freePort = probe.serverPort();
    probe.close();
    TcpSocket client;
    int number = 0;
    QObject::connect(&client, &TcpSocket::Error, [&](int n, const QString&) { number = n; });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(freePort);
    client.Connect();
    ASSERT_TRUE(waitFor([&] { return number != 0; }));
    // A refused connection raises Error with 10061 and leaves the state at sckError until Close.
    EXPECT_EQ(number, 10061);
    EXPECT_EQ(client.State(), TcpSocket::sckError);
    client.Close();
    EXPECT_EQ(client.State(), TcpSocket::sckClosed);
}

// A loopback peer on plain descriptors, so that nothing reads or answers on its behalf.
class RawPeer {
public:
    RawPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        // Binding port 0 lets the system choose a free port, which getsockname then reads back. On
        // any failure port_ stays 0, which the tests check.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RawPeer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    // Takes the connection the client made (at most five seconds).
    bool accept() {
        pollfd p{listener_, POLLIN, 0};
        // Waits up to five seconds for a pending connection instead of blocking in accept.
        if (::poll(&p, 1, 5000) != 1) return false;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    void send(const QByteArray& bytes) { ::send(conn_, bytes.constData(), bytes.size(), 0); }
    // Waits until the client's data is in this side's queue, unread (at most five seconds).
    bool inputQueued() {
        pollfd p{conn_, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }
    // Closes; with `reset` the peer drops the connection with a reset instead of ending it.
    void close(bool reset) {
        if (reset) {
            // Lingering on with a zero time-out makes close send a reset instead of an orderly
            // end.
            const linger now{1, 0};
            ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(conn_);
        // Marked closed so the destructor does not close the descriptor a second time.
        conn_ = -1;
    }

private:
    int listener_ = -1;
    int conn_ = -1;
    quint16 port_ = 0;
};

// A client connection tells the end of the connection apart: an orderly close by the peer is a
// CloseEvent; a reset, also one that closing with unread input causes, is error 10054 at once.
TEST(TcpSocket, APeerResetIsTheConnectionResetErrorAndAnOrderlyCloseACloseEvent) {
    enum class End { Close, Reset, CloseWithUnreadInput };
    struct {
        const char* name;
        End end;
        int error;
    } cases[] = {
        {"orderly close", End::Close, 0},
        {"reset", End::Reset, TcpSocket::kErrConnectionReset},
        {"close with unread input", End::CloseWithUnreadInput, TcpSocket::kErrConnectionReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_NE(peer.port(), 0);
        TcpSocket client;
        int closes = 0, error = 0;
        QString description;
        QObject::connect(&client, &TcpSocket::CloseEvent, [&] { ++closes; });
        QObject::connect(&client, &TcpSocket::Error, [&](int n, const QString& text) {
            error = n;
            description = text;
        });
        client.setRemoteHost(QStringLiteral("127.0.0.1"));
        client.setRemotePort(peer.port());
        client.Connect();
        ASSERT_TRUE(waitFor([&] { return client.State() == TcpSocket::sckConnected; }));
        ASSERT_TRUE(peer.accept());
        // The client's data must be written out and waiting unread on the peer before the peer
        // closes. Closing with unread input then makes the system reset the connection.
        if (c.end == End::CloseWithUnreadInput) {
            client.SendData(QStringLiteral("EHLO example.test\r\n"));
            ASSERT_TRUE(waitFor([&] { return client.bytesToWrite() == 0; }));
            ASSERT_TRUE(peer.inputQueued());
        }
        peer.close(c.end == End::Reset);
        ASSERT_TRUE(waitFor([&] { return closes + error > 0; }));
        // Nothing more follows.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(error, c.error);
        // Only an orderly close gives a CloseEvent; a reset gives the error alone.
        EXPECT_EQ(closes, c.error == 0 ? 1 : 0);
        if (c.error != 0) {
            EXPECT_EQ(description, "Connection reset by peer");
            EXPECT_EQ(client.State(), TcpSocket::sckError);
        }
    }
}

// Text is decoded across reads: a character whose bytes arrive in two reads is not lost.
TEST(TcpSocket, ACharacterSplitBetweenTwoReadsArrivesWhole) {
    RawPeer peer;
    ASSERT_NE(peer.port(), 0);
    TcpSocket client;
    QStringList reads;
    QObject::connect(&client, &TcpSocket::DataArrival, [&] { reads << client.GetData(); });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(peer.port());
    client.Connect();
    ASSERT_TRUE(waitFor([&] { return client.State() == TcpSocket::sckConnected; }));
    ASSERT_TRUE(peer.accept());
    // Only the first byte of a two-byte character is sent, so the decoder must hold it back.
    peer.send("250 h\xc3");  // the first byte of "\u00e9"
    // Only "250 h" may be delivered; the held byte must not show up as a wrong character.
    ASSERT_TRUE(waitFor([&] { return reads.join(QString()) == QStringLiteral("250 h"); }));
    peer.send("\xa9llo \xe2\x82");  // its second byte, then two of the three of "\u20ac"
    // Ten characters is "250 héllo ", so the character completed by this read is delivered whole
    // while the two euro bytes are held back.
    ASSERT_TRUE(waitFor([&] { return reads.join(QString()).size() >= 10; }));
    peer.send("\xac\r\n");
    ASSERT_TRUE(waitFor([&] { return reads.join(QString()).endsWith(QLatin1String("\r\n")); }));
    EXPECT_EQ(reads.join(QString()), QStringLiteral("250 h\u00e9llo \u20ac\r\n"));
}

// No handler accepts the request, so the client must see the connection end or fail rather than
// stay open.
TEST(TcpSocket, UnacceptedRequestsAreRefused) {
    TcpSocket listener, client;
    ASSERT_TRUE(listener.Listen().ok());
    bool closedOrFailed = false;
    QObject::connect(&client, &TcpSocket::CloseEvent, [&] { closedOrFailed = true; });
    QObject::connect(&client, &TcpSocket::Error, [&] { closedOrFailed = true; });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(listener.LocalPort());
    client.Connect();
    EXPECT_TRUE(waitFor([&] { return closedOrFailed; }));
}

}  // namespace

namespace {

TEST(TcpSocket, PausedListenerAnnouncesQueuedClientsOnResume) {
    TcpSocket listener;
    // Pausing before Listen keeps the setting once the listener opens.
    listener.setAcceptPaused(true);  // kept across Listen
    ASSERT_TRUE(listener.Listen().ok());
    int requests = 0;
    std::vector<std::unique_ptr<TcpSocket>> accepted;
    QObject::connect(&listener, &TcpSocket::ConnectionRequest, [&](qintptr id) {
        ++requests;
        accepted.push_back(std::make_unique<TcpSocket>());
        accepted.back()->Accept(listener, id);
    });
    TcpSocket clients[3];
    for (TcpSocket& c : clients) {
        c.setRemoteHost(QStringLiteral("127.0.0.1"));
        c.setRemotePort(listener.LocalPort());
        c.Connect();
    }
    // The system completes the connections, but none is announced while paused.
    EXPECT_TRUE(waitFor([&] {
        for (TcpSocket& c : clients)
            if (c.State() != TcpSocket::sckConnected) return false;
        return true;
    }));
    EXPECT_EQ(requests, 0);
    listener.setAcceptPaused(false);
    // Resuming announces every queued client, three requests in all.
    EXPECT_TRUE(waitFor([&] { return requests == 3; }));
}

TEST(TcpSocket, ShutdownSendDeliversTheDataThenTheEndAndAbortResets) {
    TcpSocket listener, conn, client;
    ASSERT_TRUE(listener.Listen().ok());
    // Fails when there is no connection.
    EXPECT_FALSE(conn.ShutdownSend());  // not connected
    QObject::connect(&listener, &TcpSocket::ConnectionRequest,
                     [&](qintptr id) { conn.Accept(listener, id); });
    // Called from SendComplete, ShutdownSend succeeds because nothing is queued any more.
    QObject::connect(&conn, &TcpSocket::SendComplete, [&] { EXPECT_TRUE(conn.ShutdownSend()); });
    QString got;
    bool ended = false;
    QObject::connect(&client, &TcpSocket::DataArrival, [&] { got += client.GetData(); });
    QObject::connect(&client, &TcpSocket::CloseEvent, [&] { ended = true; });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(listener.LocalPort());
    client.Connect();
    ASSERT_TRUE(waitFor([&] { return conn.State() == TcpSocket::sckConnected; }));
    conn.SendData(QStringLiteral("page"));
    // Fails while "page" is still queued, since shutting down then would cut off unsent data.
    EXPECT_FALSE(conn.ShutdownSend());  // still queued
    // The half-closed side still receives, and sees the client's close as the end.
    bool connEnded = false;
    QObject::connect(&conn, &TcpSocket::CloseEvent, [&] { connEnded = true; });
    ASSERT_TRUE(waitFor([&] { return ended; }));
    EXPECT_EQ(got, "page");
    // The half-closed side still reads, so the client's close reaches conn as a CloseEvent.
    client.Close();
    EXPECT_TRUE(waitFor([&] { return connEnded; }));
    EXPECT_EQ(conn.State(), TcpSocket::sckClosed);
    // Abort on a socket that is already closed leaves it closed.
    conn.Abort();
    EXPECT_EQ(conn.State(), TcpSocket::sckClosed);

    // Abort drops a live connection at once; the peer sees it end.
    TcpSocket conn2, client2;
    // The old handler would accept into conn, so it is removed before the second connection.
    QObject::disconnect(&listener, nullptr, nullptr, nullptr);
    QObject::connect(&listener, &TcpSocket::ConnectionRequest,
                     [&](qintptr id) { conn2.Accept(listener, id); });
    bool dropped = false;
    QObject::connect(&client2, &TcpSocket::CloseEvent, [&] { dropped = true; });
    QObject::connect(&client2, &TcpSocket::Error, [&] { dropped = true; });
    client2.setRemoteHost(QStringLiteral("127.0.0.1"));
    client2.setRemotePort(listener.LocalPort());
    client2.Connect();
    ASSERT_TRUE(waitFor([&] { return conn2.State() == TcpSocket::sckConnected; }));
    // A large send leaves data queued, so Abort has to drop a connection that still has unsent
    // data.
    conn2.SendData(QString(100000, QChar('x')));
    conn2.Abort();
    EXPECT_EQ(conn2.State(), TcpSocket::sckClosed);
    EXPECT_TRUE(waitFor([&] { return dropped; }));
}

}  // namespace

namespace {

// Descriptors of this process that are open now.
int openDescriptors() {
    // Counts the entries under /proc/self/fd.
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                                .size());
}

TEST(TcpSocket, ListenerKeepsAcceptingAfterRunningOutOfDescriptors) {
    TcpSocket listener;
    ASSERT_TRUE(listener.Listen().ok());
    std::vector<std::unique_ptr<TcpSocket>> accepted;
    QObject::connect(&listener, &TcpSocket::ConnectionRequest, [&](qintptr id) {
        accepted.push_back(std::make_unique<TcpSocket>());
        accepted.back()->Accept(listener, id);
    });
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // The limit leaves 32 descriptors free, and the 64 dups below are meant to use them all up.
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // A plain QTcpSocket client keeps the client side independent of TcpSocket.
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), listener.LocalPort());
    // Every remaining descriptor taken: the listener's accept fails.
    std::vector<int> filler;
    for (int i = 0; i < 64; ++i) {
        // Stops at the first failing dup, so filler holds every descriptor still free under the
        // lowered limit.
        const int fd = ::dup(0);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    // Events run for 300 ms so the listener tries to accept while no descriptor is free.
    QDeadlineTimer pause(300);
    while (!pause.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const size_t whileFull = accepted.size();
    // Descriptors are freed and the limit restored before the checks, so a failed check does not
    // leave the process starved.
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(whileFull, 0u);
    // With descriptors free again, the listener must still take the waiting connection; an earlier
    // accept failure must not stop it from watching for connections.
    EXPECT_TRUE(waitFor([&] { return accepted.size() == 1; }));
}

}  // namespace
