#include <gtest/gtest.h>

#include <QRegularExpression>

#include "MailTestSupport.h"
#include "core/AgentContext.h"
#include "mail/SMTPClient.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

const QByteArray kFrom = "MAIL FROM:<agent@example.test>\r\n";
const QByteArray kTo = "RCPT TO:<ops@example.test>\r\n";
const QByteArray kLogin =
    "AUTH LOGIN\r\ncmVsYXktdXNlcg==\r\nczNjcmV0IQ==\r\n";  // relay-user, s3cret!

// Sessions against a scripted server on loopback, in time running five times faster.
class SmtpSessionTest : public ::testing::Test {
protected:
    SmtpSessionTest() : ctx(t.env()) {
        t.env().setClock(&clock);
        ctx.statusLog = &log;
        configure(client);
    }

    void configure(SMTPClient& c) {
        c.setMailEnabled(true);
        c.MailServer = QStringLiteral("127.0.0.1");
        c.SMTPPort = static_cast<qint16>(server.port());
        c.TimeOut = 30;
        c.Retries = 3;
        c.Priority = 3;
        c.FromName = QStringLiteral("Torvalen agent");
        c.FromAddress = QStringLiteral("agent@example.test");
        c.ToAddress = QStringLiteral("ops@example.test");
        c.Message = QStringLiteral("Disk low\r\n.hidden\r\n.");
    }
    void withCredentials() {
        client.RelayUser = QStringLiteral("relay-user");
        client.RelayPassword = QStringLiteral("s3cret!");
    }
    QStringList lines(std::initializer_list<const char*> texts) {
        QStringList out;
        for (const char* text : texts)
            out << QStringLiteral("SMTP:") + QString::fromUtf8(text);
        return out;
    }
    // What a connection received, with the Date header's value checked and replaced by "*".
    QByteArray received(int connection) {
        QString r = QString::fromUtf8(server.received(connection));
        static const QRegularExpression date(
            QStringLiteral("\r\nDate: \\d\\d-[A-Z][a-z][a-z]-\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"));
        r.replace(date, QStringLiteral("\r\nDate: *\r\n"));
        return r.toUtf8();
    }
    static QByteArray data() {
        return "DATA\r\n"
               "Date: *\r\n"
               "From: \"Torvalen agent\"<agent@example.test>\r\n"
               "To: <ops@example.test>\r\n"
               "Organization: \r\n"
               "Subject: \r\n"
               "X-Mailer: Torvalen v3.5.5 (torvalen.halvor.example)\r\n"
               "X-Priority: 3\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Type: text/plain\r\n"
               "\r\n"
               "\r\nDisk low\r\n..hidden\r\n..\r\n\r\n"
               "\r\n.\r\n";
    }

    test::TestEnv t;
    test::ScaledClock clock;
    test::CaptureLog log;
    test::ScriptedSmtpServer server;
    core::AgentContext ctx;
    SMTPClient client{ctx};
};

TEST_F(SmtpSessionTest, AServerThatNeverGreetsTimesOutOnceAndNothingMoreHappens) {
    server.greeting.clear();
    client.TimeOut = 1;
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                "SMTP_TIMEOUT Waiting for 220"}));
    ASSERT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(received(0), "");
}

TEST_F(SmtpSessionTest, ARefusedEhloIsReportedOnceWithoutFallingBackToHelo) {
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("EHLO")) return false;
        c.send("554 5.7.1 Relay access denied\r\n");
        return true;
    };
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                "Handshaking...", "SMTP_ERR: 554 5.7.1 Relay access denied\r\n"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n");
}

TEST_F(SmtpSessionTest, AMultiLineEhloInOneChunkLeadsToAuthLoginAndDelivery) {
    withCredentials();
    EXPECT_TRUE(client.Send());  // "221 2.0.0 Bye" acknowledged the QUIT
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "AUTH REQUEST", "Sending (<ops@example.test>)...",
                     "Message sent (<ops@example.test>)", "Disconnecting...", "Disconnected"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kLogin + kFrom + kTo + data() + "QUIT\r\n");
}

TEST_F(SmtpSessionTest, TheTailOfTheEhloReplyArrivingDuringThePauseStillOffersAuth) {
    withCredentials();
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("EHLO")) return false;
        c.send("250-mx.scripted.test\r\n");
        c.sendLater(40, "250-AUTH LOGIN\r\n250 8BITMIME\r\n");  // 200 ms into the pause
        return true;
    };
    EXPECT_TRUE(client.Send());
    EXPECT_TRUE(received(0).startsWith("EHLO localdomain\r\n" + kLogin + kFrom));
    EXPECT_EQ(server.messages.size(), 1);
}

TEST_F(SmtpSessionTest, AuthIsSkippedWithoutUserOrPasswordOrWithoutAnOffer) {
    struct {
        const char* user;
        const char* password;
        bool offered;
    } cases[] = {{"", "s3cret!", true}, {"relay-user", "", true}, {"relay-user", "s3cret!", false}};
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // The offer is remembered for the life of a client, so each case gets its own.
        SMTPClient fresh(ctx);
        configure(fresh);
        fresh.RelayUser = QLatin1String(c.user);
        fresh.RelayPassword = QLatin1String(c.password);
        server.ehloReply = c.offered ? "250-mx.scripted.test\r\n250-AUTH LOGIN\r\n250 OK\r\n"
                                     : "250-mx.scripted.test\r\n250 OK\r\n";
        log.lines.clear();
        EXPECT_TRUE(fresh.Send());
        EXPECT_EQ(received(connection++),
                  "EHLO localdomain\r\n" + kFrom + kTo + data() + "QUIT\r\n");
        EXPECT_FALSE(log.lines.contains(QStringLiteral("SMTP:AUTH REQUEST")));
    }
}

TEST_F(SmtpSessionTest, ARefusedPasswordSilencesTheSessionAndNeverShowsThePassword) {
    withCredentials();
    ctx.statusLog = nullptr;  // straight to the event log
    // A server that echoes what it was given.
    server.authReply = "535 5.7.8 Authentication failed for czNjcmV0IQ== (s3cret!)\r\n";
    EXPECT_FALSE(client.Send());
    QStringList texts;
    for (const auto& e : t.events.entries)
        texts << e.text;
    EXPECT_EQ(texts, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                            "Handshaking...", "AUTH REQUEST",
                            "SMTP_ERR: 535 5.7.8 Authentication failed for ******** "
                            "(********)\r\n"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kLogin);
}

TEST_F(SmtpSessionTest, TheFirstOfTwoRecipientsRefusedEndsTheSessionWithoutQuit) {
    client.ToAddress = QStringLiteral("ops@example.test;oncall@example.test");
    server.script = [](auto& c, const QByteArray& line) {
        if (line != "RCPT TO:<ops@example.test>") return false;
        c.send("550 5.1.1 <ops@example.test>: Recipient address rejected\r\n");
        return true;
    };
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "Message 1 of 2 (ops@example.test)", "Sending (<ops@example.test>)...",
                     "SMTP_ERR: 550 5.1.1 <ops@example.test>: Recipient address "
                     "rejected\r\n"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kFrom + kTo);
}

TEST_F(SmtpSessionTest, RetriesReconnectWhenTheServerDropsAfterData) {
    client.TimeOut = 1;
    server.script = [](auto& c, const QByteArray& line) {
        if (line != "DATA") return false;
        c.drop();
        return true;
    };
    EXPECT_FALSE(client.Send());
    ASSERT_EQ(server.connectionCount(), 3);
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received(i), "EHLO localdomain\r\n" + kFrom + kTo + "DATA\r\n");
        expected << lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                           "Sending (<ops@example.test>)...", "connection closed.",
                           "SMTP_TIMEOUT Waiting for 354"});
    }
    EXPECT_EQ(log.lines, expected);
}

TEST_F(SmtpSessionTest, ASenderRefusedOnAnOpenConnectionGetsOneRealAttempt) {
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("MAIL FROM:")) return false;
        c.send("553 5.7.1 Sender address rejected\r\n");
        return true;
    };
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kFrom);
    EXPECT_EQ(log.lines, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                "Handshaking...", "Sending (<ops@example.test>)...",
                                "SMTP_ERR: 553 5.7.1 Sender address rejected\r\n"}));
}

TEST_F(SmtpSessionTest, IncompleteMessagingValuesAbortBeforeAnyTransaction) {
    client.FromAddress = QStringLiteral("nobody");
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "Send aborted due to incomplete messaging values "
                     "(Svr=9-To=16-From0-Msg20)"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n");
}

TEST_F(SmtpSessionTest, AnEmptyLastRecipientOnlyGetsItsStatusLines) {
    client.ToAddress = QStringLiteral("ops@example.test;");
    EXPECT_TRUE(client.Send());
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "Message 1 of 2 (ops@example.test)", "Sending (<ops@example.test>)...",
                     "Message sent (<ops@example.test>)", "=====", "Message 2 of 2 ()",
                     "=====", "Disconnecting...", "Disconnected"}));
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kFrom + kTo + data() + "QUIT\r\n");
}

TEST_F(SmtpSessionTest, AnEmptyDomainGreetsWithEhloAlone) {
    test::writeFile(t.path("resolv.conf"), "domain --\n");
    EXPECT_TRUE(client.Send());
    EXPECT_EQ(client.Domain, "");
    EXPECT_TRUE(received(0).startsWith("EHLO \r\nMAIL FROM:"));
}

// Over a buffer, in a clock that only moves with the session's own sleeps.
class SmtpBufferTest : public ::testing::Test {
protected:
    SmtpBufferTest() : ctx(t.env()) {
        ctx.statusLog = &log;
        auto owned = std::make_unique<test::BufferChannel>();
        channel = owned.get();
        client = std::make_unique<SMTPClient>(ctx, std::move(owned));
        client->setMailEnabled(true);
        client->MailServer = QStringLiteral("mx.example.test");
        client->FromAddress = QStringLiteral("agent@example.test");
        client->ToAddress = QStringLiteral("ops@example.test");
        client->Message = QStringLiteral("text");
    }

    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
    test::BufferChannel* channel = nullptr;
    std::unique_ptr<SMTPClient> client;
};

TEST_F(SmtpBufferTest, AnUnsetTimeOutBecomesSixtySecondsAndStays) {
    channel->greeting.clear();
    EXPECT_FALSE(client->ServerConnectionMake());
    EXPECT_EQ(client->TimeOut, 60);
    EXPECT_EQ(client->SMTPPort, 25);
    EXPECT_EQ(channel->connects, QStringList{QStringLiteral("mx.example.test:25")});
    // More than 60 seconds, counted in seconds rounded to the nearest.
    EXPECT_GE(t.clock.slept, 60500);
    EXPECT_LT(t.clock.slept, 61000);
    EXPECT_EQ(log.lines.last(), "SMTP:SMTP_TIMEOUT Waiting for 220");
}

TEST_F(SmtpBufferTest, AConnectionThatNeverCompletesOrDataBeforeItTimesOut) {
    channel->hangOnConnect = true;
    client->TimeOut = 5;
    EXPECT_FALSE(client->ServerConnectionMake());
    EXPECT_EQ(log.lines, (QStringList{QStringLiteral("SMTP:Connecting to mx.example.test..."),
                                      QStringLiteral("SMTP:SMTP_CONNECT_ERR")}));
    EXPECT_GE(t.clock.slept, 5500);

    log.lines.clear();
    channel->deliver(QStringLiteral("220 early\r\n"));
    EXPECT_FALSE(client->ServerConnectionMake());
    EXPECT_EQ(log.lines,
              (QStringList{QStringLiteral("SMTP:Connecting to mx.example.test..."),
                           QStringLiteral("SMTP:SMTP_TIMEOUT Waiting for data arrival")}));
}

TEST_F(SmtpBufferTest, AttemptsAreRetriesKeptWithinOneToFive) {
    channel->refuseWith = 10061;
    struct {
        qint16 retries;
        int connects;
    } cases[] = {{0, 2}, {3, 4}, {9, 6}};  // the session's own connection, then one per attempt
    for (const auto& c : cases) {
        channel->connects.clear();
        log.lines.clear();
        client->Retries = c.retries;
        EXPECT_FALSE(client->Send());
        EXPECT_EQ(channel->connects.size(), c.connects) << c.retries;
        EXPECT_EQ(log.lines.count(QStringLiteral("SMTP:WINSOCK_ERR:10061 Refused")), c.connects);
    }
}

TEST_F(SmtpBufferTest, AQuitAcknowledgedWithAnEnhancedCodeCounts) {
    channel->respond = [](const QString& sent) {
        if (sent.startsWith(QLatin1String("EHLO"))) return QStringLiteral("250 mx\r\n");
        if (sent.startsWith(QLatin1String("DATA"))) return QStringLiteral("354 go\r\n");
        if (sent.startsWith(QLatin1String("QUIT"))) return QStringLiteral("221 2.0.0 Bye\r\n");
        if (sent.startsWith(QLatin1String("MAIL")) || sent.startsWith(QLatin1String("RCPT")) ||
            sent.endsWith(QLatin1String("\r\n.\r\n")))
            return QStringLiteral("250 2.0.0 Ok\r\n");
        return QString();
    };
    EXPECT_TRUE(client->Send());
    EXPECT_TRUE(client->quitAccepted());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMTP:Message sent (<ops@example.test>)")));
}

}  // namespace
