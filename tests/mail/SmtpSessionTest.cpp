/*
 * Exercises SMTPClient sessions by checking two things after each Send: the exact bytes a server
 * received and the status lines the client wrote to the context's log, each prefixed "SMTP:".
 * SmtpSessionTest runs against a ScriptedSmtpServer whose script callback can replace the reply to
 * any single command line. SmtpBufferTest hands the client a BufferChannel it owns, so a test can
 * feed replies in any pieces and count connects and sleeps without a network. Some state lives as
 * long as one client, such as the AUTH offer and the greeting domain, so several tests build a
 * fresh client for each case.
 */
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "core/AgentContext.h"
#include "core/PollCycle.h"
#include "mail/AlertNotice.h"
#include "mail/SMTPClient.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

// The command lines the client writes for the addresses configure sets. Tests join them with
// kLogin and data() into the whole byte stream one connection must receive, so changing those
// settings means changing these too.
const QByteArray kFrom = "MAIL FROM:<agent@example.test>\r\n";
const QByteArray kTo = "RCPT TO:<ops@example.test>\r\n";
const QByteArray kLogin =
    "AUTH LOGIN\r\ncmVsYXktdXNlcg==\r\nczNjcmV0IQ==\r\n";  // relay-user, s3cret!

// Sessions against a scripted server on loopback, in time running five times faster.
class SmtpSessionTest : public ::testing::Test {
protected:
    // Every test's status lines go to log and every sleep to clock; configure then readies the
    // fixture's client for the fixture's server.
    SmtpSessionTest() : ctx(t.env()) {
        t.env().setClock(&clock);
        ctx.statusLog = &log;
        configure(client);
    }

    void configure(SMTPClient& c) {
        c.setMailEnabled(true);
        c.MailServer = QStringLiteral("127.0.0.1");
        // Tests that start a server of their own overwrite SMTPPort after calling configure.
        c.SMTPPort = static_cast<qint16>(server.port());
        c.TimeOut = 30;
        c.Retries = 3;
        c.Priority = 3;
        c.FromName = QStringLiteral("Torvalen agent");
        c.FromAddress = QStringLiteral("agent@example.test");
        c.ToAddress = QStringLiteral("ops@example.test");
        // The line starting with "." and the final lone "." must be doubled on the wire. data()
        // expects "..hidden" and "..", so the only CR LF "." CR LF is the real end of the data.
        c.Message = QStringLiteral("Disk low\r\n.hidden\r\n.");
    }
    // AUTH in a plain session: TLS Off, as the administrator would set it for this server.
    void withCredentials() {
        client.RelayUser = QStringLiteral("relay-user");
        client.RelayPassword = QStringLiteral("s3cret!");
        client.Tls = SMTPClient::TlsMode::Off;
    }
    // Builds expected status lines in the form CaptureLog stores them, each text prefixed with
    // "SMTP:".
    QStringList lines(std::initializer_list<const char*> texts) {
        QStringList out;
        for (const char* text : texts)
            out << QStringLiteral("SMTP:") + QString::fromUtf8(text);
        return out;
    }
    QByteArray received(int connection) { return server.received(connection); }
    // The command lines of what a connection received, without the message data.
    static QList<QByteArray> commands(const QByteArray& received) {
        QList<QByteArray> out;
        bool inData = false;
        for (const QByteArray& line : received.split('\n')) {
            const QByteArray command = line.trimmed();
            if (inData) {
                inData = command != ".";
                continue;
            }
            if (!command.isEmpty()) out << command;
            inData = command == "DATA";
        }
        return out;
    }
    // The exact DATA command, header and body the client writes for configure's settings.
    // Organization and Subject are unset and stay empty header fields, the body starts with an
    // empty line, and Message follows with its dots doubled before the closing "\r\n.\r\n".
    static QByteArray data() {
        return "DATA\r\n"
               "Date: 12-Dec-2026 20:30:54 GMT\r\n"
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

    // Declaration order is construction order: t, clock, log and server exist before ctx takes
    // t.env(), and client is built last from ctx.
    test::TestEnv t;
    test::ScaledClock clock;
    test::CaptureLog log;
    // A script returns true when it answered a line itself and false to leave that line to the
    // server's usual replies. greeting, ehloReply and authReply set those usual replies.
    test::ScriptedSmtpServer server;
    core::AgentContext ctx;
    SMTPClient client{ctx};
};

TEST_F(SmtpSessionTest, AServerThatNeverGreetsTimesOutOnceAndNothingMoreHappens) {
    // With the greeting cleared the server accepts the connection but never sends a 220. TimeOut 1
    // keeps the wait to one second of test time.
    server.greeting.clear();
    client.TimeOut = 1;
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                "SMTP_TIMEOUT Waiting for 220"}));
    // Retries is 3, yet a greeting time-out makes no second connection, and the client writes
    // nothing to the server.
    ASSERT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(received(0), "");
}

TEST_F(SmtpSessionTest, ARefusedEhloIsReportedOnceWithoutFallingBackToHelo) {
    // Every EHLO gets 554; returning false hands all other lines back to the server's usual
    // replies.
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("EHLO")) return false;
        c.send("554 5.7.1 Relay access denied\r\n");
        return true;
    };
    EXPECT_FALSE(client.Send());
    EXPECT_EQ(log.lines, lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                "Handshaking...", "SMTP_ERR: 554 5.7.1 Relay access denied\r\n"}));
    // Only the EHLO arrives: the refusal ends the session with no HELO and no QUIT.
    EXPECT_EQ(received(0), "EHLO localdomain\r\n");
}

TEST_F(SmtpSessionTest, AMultiLineEhloInOneChunkLeadsToAuthLoginAndDelivery) {
    withCredentials();
    EXPECT_TRUE(client.Send());  // "221 2.0.0 Bye" acknowledged the QUIT
    // With a single recipient no "Message n of m" or "=====" lines appear. TLS Off with
    // credentials adds the one warning right after AUTH REQUEST.
    EXPECT_EQ(
        log.lines,
        lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
               "AUTH REQUEST", "WARNING The relay password is sent without encryption (TLS is Off)",
               "Sending (<ops@example.test>)...", "Message sent (<ops@example.test>)",
               "Disconnecting...", "Disconnected"}));
    // On the wire the order is EHLO, the AUTH LOGIN exchange, one transaction, then QUIT.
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
    // The AUTH LOGIN lines between EHLO and MAIL FROM show the client read the AUTH offer that
    // arrived after the first reply line.
    EXPECT_TRUE(received(0).startsWith("EHLO localdomain\r\n" + kLogin + kFrom));
    // One stored message confirms the session still reached delivery.
    EXPECT_EQ(server.messages.size(), 1);
}

TEST_F(SmtpSessionTest, AuthIsSkippedWithoutUserOrPasswordOrWithoutAnOffer) {
    // Each case leaves AUTH out for one reason: an empty user, an empty password, or an EHLO reply
    // without AUTH LOGIN. All three must still deliver.
    struct {
        const char* user;
        const char* password;
        bool offered;
    } cases[] = {{"", "s3cret!", true}, {"relay-user", "", true}, {"relay-user", "s3cret!", false}};
    // All cases share the fixture's server, so each fresh client's single connection takes the
    // next index in received().
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // The offer is remembered for the life of a client, so each case gets its own.
        SMTPClient fresh(ctx);
        configure(fresh);
        fresh.RelayUser = QLatin1String(c.user);
        fresh.RelayPassword = QLatin1String(c.password);
        // Switching ehloReply between cases decides whether AUTH LOGIN is offered to the next
        // client.
        server.ehloReply = c.offered ? "250-mx.scripted.test\r\n250-AUTH LOGIN\r\n250 OK\r\n"
                                     : "250-mx.scripted.test\r\n250 OK\r\n";
        log.lines.clear();
        EXPECT_TRUE(fresh.Send());
        // The stream matches the delivery test without kLogin: no AUTH command comes before MAIL
        // FROM.
        EXPECT_EQ(received(connection++),
                  "EHLO localdomain\r\n" + kFrom + kTo + data() + "QUIT\r\n");
        EXPECT_FALSE(log.lines.contains(QStringLiteral("SMTP:AUTH REQUEST")));
    }
}

// The password, plain or in Base64, is masked in what a server answers, whatever its length,
// and only there: the status lines' own words stay as they are even when it is one of them.
TEST_F(SmtpSessionTest, ThePasswordIsMaskedInTheServersReplyOnly) {
    // Traced: "ab" has two characters, yet each of its occurrences, plain and Base64, becomes the
    // same eight stars. With password "SMTP" the reply's word is masked, but the "SMTP:" and
    // "SMTP_ERR:" prefixes are not. With "sent" the AUTH succeeds and the last line is
    // Disconnected.
    struct {
        const char* password;
        QByteArray authReply;
        const char* line;  // the last status line
    } cases[] = {
        {"s3cret!", "535 5.7.8 Authentication failed for czNjcmV0IQ== (s3cret!)\r\n",
         "SMTP:SMTP_ERR: 535 5.7.8 Authentication failed for ******** (********)\r\n"},
        {"ab", "535 5.7.8 Bad credentials YWI= ab\r\n",
         "SMTP:SMTP_ERR: 535 5.7.8 Bad credentials ******** ********\r\n"},
        {"SMTP", "535 5.7.8 SMTP login U01UUA== refused\r\n",
         "SMTP:SMTP_ERR: 535 5.7.8 ******** login ******** refused\r\n"},
        {"sent", "235 2.7.0 Accepted\r\n", "SMTP:Disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // A fresh client per case, since the AUTH offer is kept per client.
        SMTPClient fresh(ctx);
        configure(fresh);
        fresh.RelayUser = QStringLiteral("relay-user");
        fresh.RelayPassword = QLatin1String(c.password);
        fresh.Tls = SMTPClient::TlsMode::Off;
        server.authReply = c.authReply;
        log.lines.clear();
        // The result is not checked: the first three cases fail at AUTH and the last one delivers.
        fresh.Send();
        ASSERT_FALSE(log.lines.isEmpty());
        EXPECT_EQ(log.lines.last(), c.line);
        // Masking must not touch the lines before the reply, so the first four stay exactly as
        // written.
        EXPECT_EQ(log.lines.mid(0, 4),
                  lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                         "AUTH REQUEST"}));
    }
    // Here log.lines holds only the last case. Its password "sent" is also a word of this status
    // line, which must stay unmasked.
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMTP:Message sent (<ops@example.test>)")));
}

// A recipient the server rejects is named in one warning, its transaction is reset, and the
// others still get the mail in the same session; the mail counts as sent when one of them got it.
TEST_F(SmtpSessionTest, ARejectedRecipientIsNamedAndTheOthersStillGetTheMail) {
    // Two recipients with one rejected still deliver. Send returns false only when every recipient
    // is rejected: both of them in case three, the only one in case four.
    struct {
        const char* to;
        QList<QByteArray> rejected;
        bool sent;
    } cases[] = {
        {"ops@example.test;oncall@example.test", {"ops@example.test"}, true},
        {"ops@example.test;oncall@example.test", {"oncall@example.test"}, true},
        {"ops@example.test;oncall@example.test",
         {"ops@example.test", "oncall@example.test"},
         false},
        {"ops@example.test", {"ops@example.test"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + " rejecting " +
                     QByteArray(c.rejected.join(' ')).toStdString());
        // Each case gets a server of its own that shadows the fixture's, so messages and
        // received(0) count only this case's session.
        test::ScriptedSmtpServer server;
        server.script = [&](auto& conn, const QByteArray& line) {
            for (const QByteArray& address : c.rejected) {
                // Matching the whole line rejects only the listed addresses; any other RCPT gets
                // the usual reply.
                if (line != "RCPT TO:<" + address + ">") continue;
                conn.send("550 5.1.1 <" + address + ">: Recipient address rejected\r\n");
                return true;
            }
            return false;
        };
        SMTPClient client(ctx);
        configure(client);
        // configure took the fixture server's port, so this case's port replaces it.
        client.SMTPPort = static_cast<qint16>(server.port());
        client.ToAddress = QLatin1String(c.to);
        log.lines.clear();
        EXPECT_EQ(client.Send(), c.sent);
        EXPECT_EQ(server.connectionCount(), 1);
        // ToAddress is split at ';' to build one expected transaction per recipient.
        const QStringList recipients = client.ToAddress.split(QLatin1Char(';'));
        QList<QByteArray> expected = {"EHLO localdomain"};
        for (const QString& r : recipients) {
            const QByteArray address = r.toUtf8();
            const bool rejected = c.rejected.contains(address);
            // Each recipient has its own transaction starting with MAIL FROM. A rejected RCPT is
            // followed by RSET instead of DATA, and commands() hides the message body.
            expected << kFrom.trimmed() << "RCPT TO:<" + address + ">"
                     << (rejected ? "RSET" : "DATA");
            const QString warning = "SMTP:WARNING The server rejected the recipient <" + r +
                                    ">; it does not get this mail";
            EXPECT_EQ(log.lines.count(warning), rejected ? 1 : 0) << r.toStdString();
            EXPECT_EQ(log.lines.contains("SMTP:Message sent (<" + r + ">)"), !rejected);
        }
        // The session ends properly whatever was rejected.
        EXPECT_EQ(commands(server.received(0)), expected << "QUIT");
        // For case one: 2 recipients minus 1 rejected gives 1 stored message.
        EXPECT_EQ(server.messages.size(), recipients.size() - c.rejected.size());
    }
    // The whole account of the first case.
    log.lines.clear();
    // This server outlives the loop's servers. The fixture's client is pointed at it and keeps
    // configure's other settings.
    test::ScriptedSmtpServer server;
    server.script = [](auto& conn, const QByteArray& line) {
        if (line != "RCPT TO:<ops@example.test>") return false;
        conn.send("550 5.1.1 <ops@example.test>: Recipient address rejected\r\n");
        return true;
    };
    client.SMTPPort = static_cast<qint16>(server.port());
    client.ToAddress = QStringLiteral("ops@example.test;oncall@example.test");
    // With two recipients the full account shows a "Message n of m" heading before each recipient
    // and a "=====" after each.
    EXPECT_TRUE(client.Send());
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "Message 1 of 2 (ops@example.test)", "Sending (<ops@example.test>)...",
                     "SMTP_ERR: 550 5.1.1 <ops@example.test>: Recipient address rejected\r\n",
                     "WARNING The server rejected the recipient <ops@example.test>; it does not "
                     "get this mail",
                     "=====", "Message 2 of 2 (oncall@example.test)",
                     "Sending (<oncall@example.test>)...", "Message sent (<oncall@example.test>)",
                     "=====", "Disconnecting...", "Disconnected"}));
}

// Line ends inside the text (descriptions holding a bare CR or a bare LF) go out as CR LF, and a
// line that then begins with "." is still doubled.
TEST_F(SmtpSessionTest, BareLineEndsInTheAlertTextGoOutAsCrLf) {
    // AlertNotice sends through the fixture's client, and the C locale fixes the wording of the
    // alert text.
    AlertNotice alert(ctx, client);
    alert.setLocale(QLocale::c());
    // Two entries go into ctx: one with a bare CR, and one with a bare LF followed by a dot.
    core::AddAlertLine(
        ctx, AlertSchedule::subject(QStringLiteral("/srv/a"), QStringLiteral("Room 4\rrack 2")));
    core::AddAlertLine(
        ctx, AlertSchedule::subject(QStringLiteral("/srv/b"), QStringLiteral("Line\n.hidden")));
    EXPECT_EQ(alert.SendAlertMail(), core::AlertMailLink::Outcome::Sent);
    ASSERT_EQ(server.messages.size(), 1);
    const QByteArray m = server.messages[0];
    // "Room 4\rrack 2" arrives as "Room 4\r\nrack 2", and "Line\n.hidden" as "Line\r\n..hidden".
    // The new line begins with "." and is doubled, and the stored message keeps the doubled dot.
    EXPECT_TRUE(
        m.contains("\r\n     /srv/a (Room 4\r\nrack 2) .............<<<Alert Level>>>\r\n"
                   "     /srv/b (Line\r\n..hidden) .............<<<Alert Level>>>\r\n"))
        << m.toStdString();
    // Scans the whole message: every CR must be followed by LF and every LF preceded by CR, so no
    // bare line end survives anywhere.
    for (qsizetype i = 0; i < m.size(); ++i) {
        if (m[i] == '\r') {
            EXPECT_TRUE(i + 1 < m.size() && m[i + 1] == '\n') << i;
        }
        if (m[i] == '\n') {
            EXPECT_TRUE(i > 0 && m[i - 1] == '\r') << i;
        }
    }
}

TEST_F(SmtpSessionTest, RetriesReconnectWhenTheServerDropsAfterData) {
    // TimeOut 1 limits each wait for the 354 that never comes to one second.
    client.TimeOut = 1;
    server.script = [](auto& c, const QByteArray& line) {
        if (line != "DATA") return false;
        c.drop();
        return true;
    };
    EXPECT_FALSE(client.Send());
    // A drop after DATA is retried: Retries 3 gives three connections, each with the same commands
    // and no QUIT.
    ASSERT_EQ(server.connectionCount(), 3);
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received(i), "EHLO localdomain\r\n" + kFrom + kTo + "DATA\r\n");
        // Each attempt reports the close first and then the time-out waiting for 354.
        expected << lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                           "Sending (<ops@example.test>)...", "connection closed.",
                           "SMTP_TIMEOUT Waiting for 354"});
    }
    EXPECT_EQ(log.lines, expected);
}

// A reset ends the attempt at once with the socket error; the next attempt reconnects.
TEST_F(SmtpSessionTest, AResetDuringTheSessionIsASocketErrorAtOnce) {
    // Two attempts, each reset at MAIL FROM.
    client.Retries = 2;
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("MAIL FROM:")) return false;
        c.reset();
        return true;
    };
    EXPECT_FALSE(client.Send());
    ASSERT_EQ(server.connectionCount(), 2);
    // The reset is reported by its socket error number and no time-out line follows.
    const QStringList attempt =
        lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
               "Sending (<ops@example.test>)...", "WINSOCK_ERR:10054 Connection reset by peer"});
    // Both attempts log the same five lines. Two attempts sleeping the one-second pause each come
    // to about 2000 ms, while waiting out TimeOut 30 even once would pass 3000.
    EXPECT_EQ(log.lines, attempt + attempt);
    // Each attempt waited for nothing but the pause after EHLO: one second, no time-out.
    EXPECT_LT(clock.slept(), 3000);
}

// Texts of the settings stay inside their header lines: line breaks become spaces, quotes and
// backslashes of display names are escaped, and a receipt goes to the address found in the text.
TEST_F(SmtpSessionTest, SettingsCannotAddHeaderLinesOrEndTheData) {
    // CR and LF each become one space. "Agent\r\nBcc" becomes "Agent  Bcc" with two spaces and
    // "Low\nX-Spam" becomes "Low X-Spam" with one, so no setting starts a header line of its own
    // or a lone "." line.
    client.FromName = QStringLiteral("Agent\r\nBcc: victim@example.test");
    client.ToName = QStringLiteral("Ops \"desk\" \\ night");
    client.Organization = QStringLiteral("Org\r\n.\r\nQUIT\r\n");
    client.Subject = QStringLiteral("Low\nX-Spam: yes");
    // Only the address inside angle brackets is used for the receipt. The name is escaped like the
    // other display names, so "Desk\r\n\"" becomes "Desk  " followed by an escaped quote.
    client.RecieptName = QStringLiteral("Desk\r\n\"");
    client.RecieptAddress = QStringLiteral("Desk <receipts@example.test>\r\nBcc: x@example.test");
    EXPECT_TRUE(client.Send());
    // The same client sends again on a second connection.
    client.RecieptAddress = QStringLiteral("nobody");  // no address: no receipt requested
    EXPECT_TRUE(client.Send());
    ASSERT_EQ(server.connectionCount(), 2);
    const QByteArray head =
        "DATA\r\n"
        "Date: 12-Dec-2026 20:30:54 GMT\r\n"
        "From: \"Agent  Bcc: victim@example.test\"<agent@example.test>\r\n"
        "To: \"Ops \\\"desk\\\" \\\\ night\"<ops@example.test>\r\n"
        "Organization: Org  .  QUIT  \r\n"
        "Subject: Low X-Spam: yes\r\n"
        "X-Mailer: Torvalen v3.5.5 (torvalen.halvor.example)\r\n"
        "X-Priority: 3\r\n";
    const QByteArray tail =
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "\r\nDisk low\r\n..hidden\r\n..\r\n\r\n"
        "\r\n.\r\n"
        "QUIT\r\n";
    // Both messages share everything but the receipt header, which in the first sits between
    // X-Priority and MIME-Version.
    const QByteArray start = "EHLO localdomain\r\n" + kFrom + kTo + head;
    EXPECT_EQ(
        received(0),
        start + "Disposition-Notification-To: \"Desk  \\\"\" <receipts@example.test>\r\n" + tail);
    EXPECT_EQ(received(1), start + tail);
    EXPECT_EQ(server.messages.size(), 2);
}

TEST_F(SmtpSessionTest, ASenderRefusedOnAnOpenConnectionGetsOneRealAttempt) {
    server.script = [](auto& c, const QByteArray& line) {
        if (!line.startsWith("MAIL FROM:")) return false;
        c.send("553 5.7.1 Sender address rejected\r\n");
        return true;
    };
    // A 553 to MAIL FROM ends the session at once: one connection despite Retries 3, and nothing
    // is sent after MAIL FROM, not even QUIT.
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
    // The check runs after the handshake, so EHLO was sent but no transaction and no QUIT.
    EXPECT_EQ(received(0), "EHLO localdomain\r\n");
}

TEST_F(SmtpSessionTest, AnEmptyLastRecipientOnlyGetsItsStatusLines) {
    // The trailing ';' makes an empty second recipient. It gets its heading and "=====" but no
    // transaction, and the mail still counts as sent.
    client.ToAddress = QStringLiteral("ops@example.test;");
    EXPECT_TRUE(client.Send());
    EXPECT_EQ(log.lines,
              lines({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1", "Handshaking...",
                     "Message 1 of 2 (ops@example.test)", "Sending (<ops@example.test>)...",
                     "Message sent (<ops@example.test>)", "=====", "Message 2 of 2 ()",
                     "=====", "Disconnecting...", "Disconnected"}));
    // On the wire the session is the same as with one recipient.
    EXPECT_EQ(received(0), "EHLO localdomain\r\n" + kFrom + kTo + data() + "QUIT\r\n");
}

TEST_F(SmtpSessionTest, TheGreetingNamesADomainWithoutTrailingDotsOrTheDefault) {
    // "search ." gives no domain line, "corp.example." loses its trailing dot, and "--" falls back
    // to localdomain.
    struct {
        const char* resolvConf;
        const char* ehlo;
    } cases[] = {
        {"search .\n", "EHLO localdomain\r\n"},
        {"domain corp.example.\n", "EHLO corp.example\r\n"},
        {"domain --\n", "EHLO localdomain\r\n"},
    };
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolvConf);
        // The file is written before the fresh client exists, so that client reads this case's
        // domain.
        test::writeFile(t.path("resolv.conf"), c.resolvConf);
        SMTPClient fresh(ctx);  // the domain is looked up once per client
        configure(fresh);
        EXPECT_TRUE(fresh.Send());
        // MAIL FROM follows EHLO directly because these clients have no credentials.
        EXPECT_TRUE(received(connection++).startsWith(QByteArray(c.ehlo) + "MAIL FROM:"));
    }
}

// Over a buffer, in a clock that only moves with the session's own sleeps.
class SmtpBufferTest : public ::testing::Test {
protected:
    // The client owns the channel. channel is a borrowed pointer into it, valid while client
    // lives, through which tests feed replies and read connects and sent text. No clock is set, so
    // the session's sleeps are counted on t.clock.
    SmtpBufferTest() : ctx(t.env()) {
        ctx.statusLog = &log;
        auto owned = std::make_unique<test::BufferChannel>();
        channel = owned.get();
        client = std::make_unique<SMTPClient>(ctx, std::move(owned));
        // Port, TimeOut and Retries are left unset here so the defaults show in the tests below.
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
    // The default port 25 is also the one the channel was asked to connect to.
    EXPECT_EQ(client->SMTPPort, 25);
    EXPECT_EQ(channel->connects, QStringList{QStringLiteral("mx.example.test:25")});
    // More than 60 seconds, counted in seconds rounded to the nearest.
    EXPECT_GE(t.clock.slept, 60500);
    EXPECT_LT(t.clock.slept, 61000);
    EXPECT_EQ(log.lines.last(), "SMTP:SMTP_TIMEOUT Waiting for 220");
}

TEST_F(SmtpBufferTest, AConnectionThatNeverCompletesOrDataBeforeItTimesOut) {
    // The connect never completes, so after TimeOut 5 the client reports a connect error and never
    // logs Connected.
    channel->hangOnConnect = true;
    client->TimeOut = 5;
    EXPECT_FALSE(client->ServerConnectionMake());
    EXPECT_EQ(log.lines, (QStringList{QStringLiteral("SMTP:Connecting to mx.example.test..."),
                                      QStringLiteral("SMTP:SMTP_CONNECT_ERR")}));
    EXPECT_GE(t.clock.slept, 5500);

    log.lines.clear();
    // The next attempt has a reply waiting while the connect still hangs. It fails anyway, now as
    // a time-out waiting for data, again without Connected.
    channel->deliver(QStringLiteral("220 early\r\n"));
    EXPECT_FALSE(client->ServerConnectionMake());
    EXPECT_EQ(log.lines,
              (QStringList{QStringLiteral("SMTP:Connecting to mx.example.test..."),
                           QStringLiteral("SMTP:SMTP_TIMEOUT Waiting for data arrival")}));
}

TEST_F(SmtpBufferTest, AttemptsAreRetriesKeptWithinOneToFive) {
    // Every connect is refused with 10061, so each attempt fails at once and the counts show only
    // how many connections were tried.
    channel->refuseWith = 10061;
    struct {
        qint16 retries;
        int connects;
    } cases[] = {{0, 2}, {3, 4}, {9, 6}};  // the session's own connection, then one per attempt
    // Traced: Retries 0 becomes 1 attempt, 3 stays 3, and 9 becomes 5. Adding the session's own
    // connection gives 2, 4 and 6 connects, each logging one refusal line.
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
    // Replies are chosen by how the command starts. The data block is recognised by its closing
    // "\r\n.\r\n", and any other text gets an empty reply.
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
    // The "2.0.0" after 221 must not stop the QUIT counting as accepted.
    EXPECT_TRUE(client->quitAccepted());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMTP:Message sent (<ops@example.test>)")));
}

}  // namespace

// Every reply of a session, split into two reads at every offset (and once in single
// characters): the session reads whole lines and whole multi-line replies whatever the reads.
TEST_F(SmtpBufferTest, RepliesSplitAnywhereAreReadAsWholeLines) {
    // Steps name what the client sent: User answers the Base64 user line, Password the password
    // line, and Final the end of the data.
    enum Step { Greeting, Ehlo, Auth, User, Password, Mail, Rcpt, Data, Final, Quit, kSteps };
    // Several replies span more than one line, so a cut can fall inside a line or between lines of
    // the same reply.
    const QString replies[kSteps] = {
        QStringLiteral("220-mx.example.test ESMTP\r\n220 ready\r\n"),
        QStringLiteral("250-mx.example.test\r\n250-SIZE 52428800\r\n250-AUTH LOGIN PLAIN\r\n"
                       "250 8BITMIME\r\n"),
        QStringLiteral("334 VXNlcm5hbWU6\r\n"),
        QStringLiteral("334 UGFzc3dvcmQ6\r\n"),
        QStringLiteral("235 2.7.0 Authentication successful\r\n"),
        QStringLiteral("250 2.1.0 Ok\r\n"),
        QStringLiteral("250 2.1.5 Ok\r\n"),
        QStringLiteral("354 End data with <CR><LF>.<CR><LF>\r\n"),
        QStringLiteral("250-2.0.0 Ok:\r\n250 2.0.0 queued as 4F2A\r\n"),
        QStringLiteral("221 2.0.0 Bye\r\n"),
    };
    const QString rejected = QStringLiteral(
        "550-5.1.1 <ops@example.test>:\r\n550 5.1.1 no such "
        "user\r\n");
    // The commands up to DATA, which must come out identical however any reply was split.
    const QString commands = QStringLiteral(
        "EHLO localdomain\r\nAUTH LOGIN\r\ncmVsYXktdXNlcg==\r\nczNjcmV0IQ==\r\n"
        "MAIL FROM:<agent@example.test>\r\nRCPT TO:<ops@example.test>\r\nDATA\r\n");
    client->RelayUser = QStringLiteral("relay-user");
    client->RelayPassword = QStringLiteral("s3cret!");
    client->Tls = SMTPClient::TlsMode::Off;  // AUTH in a plain session

    // Runs one session in which `step` is answered with `reply` in two reads cut at `cut`, or
    // in one read per character when `cut` is -1.
    auto session = [&](Step step, const QString& reply, int cut) {
        // cut 0 yields an empty first piece followed by the whole text. cut -1 yields one piece
        // per character, so "250 2.1.0 Ok\r\n" becomes fourteen reads.
        auto pieces = [&](const QString& text) {
            QStringList out;
            if (cut < 0) {
                for (const QChar c : text)
                    out << QString(c);
            } else {
                out << text.left(cut) << text.mid(cut);
            }
            return out;
        };
        auto send = [&](Step s) {
            // The step under test is delivered straight into the channel in pieces, and send
            // returns an empty reply; every other step's text is returned whole as the reply.
            const QString text = s == step ? reply : replies[s];
            if (s != step) return text;
            for (const QString& piece : pieces(text))
                channel->deliver(piece);
            return QString();
        };
        // authStep tracks the lines after AUTH LOGIN. Because the comparison runs before the
        // post-increment, the user line gets User and the password line gets Password.
        int authStep = 0;
        // The channel's own greeting is cleared so the greeting comes only from send(Greeting),
        // whole or in pieces.
        channel->greeting.clear();
        channel->respond = [&](const QString& sent) {
            if (authStep == 1 || authStep == 2) return send(authStep++ == 1 ? User : Password);
            if (sent.startsWith(QLatin1String("EHLO"))) return send(Ehlo);
            if (sent.startsWith(QLatin1String("AUTH LOGIN"))) {
                authStep = 1;
                return send(Auth);
            }
            if (sent.startsWith(QLatin1String("MAIL"))) return send(Mail);
            if (sent.startsWith(QLatin1String("RCPT"))) return send(Rcpt);
            if (sent.startsWith(QLatin1String("DATA"))) return send(Data);
            if (sent.endsWith(QLatin1String("\r\n.\r\n"))) return send(Final);
            if (sent.startsWith(QLatin1String("QUIT"))) return send(Quit);
            // RSET only follows the rejection, and its fixed reply lets the session go on to QUIT.
            if (sent.startsWith(QLatin1String("RSET"))) return QStringLiteral("250 2.0.0 Ok\r\n");
            return QString();
        };
        // One client runs every session, so what the channel recorded and the log are cleared
        // before each one.
        channel->sent.clear();
        log.lines.clear();
        // When Greeting is the step under test, send has already delivered its pieces and returns
        // empty, so nothing is delivered twice.
        if (const QString whole = send(Greeting); !whole.isEmpty()) channel->deliver(whole);
        return client->Send();
    };

    for (int s = Greeting; s < kSteps; ++s) {
        const auto step = static_cast<Step>(s);
        // cut runs from -1 through the last offset, so every split point of each reply is tried.
        for (int cut = -1; cut < replies[s].size(); ++cut) {
            SCOPED_TRACE(replies[s].left(cut < 0 ? 0 : cut).toStdString());
            EXPECT_TRUE(session(step, replies[s], cut)) << log.lines.join(QLatin1Char('\n')).toStdString();
            // channel->sent must begin with the same command stream whatever the split.
            EXPECT_TRUE(channel->sent.startsWith(commands)) << channel->sent.toStdString();
            EXPECT_TRUE(client->quitAccepted());
            EXPECT_TRUE(
                log.lines.contains(QStringLiteral("SMTP:Message sent (<ops@example.test>)")));
        }
    }
    // A rejection in two lines, split anywhere, is judged once, as a whole.
    for (int cut = -1; cut < rejected.size(); ++cut) {
        SCOPED_TRACE(cut);
        // With its only recipient rejected the mail is not sent. The two-line reply must still be
        // logged as one SMTP_ERR line holding both lines, followed by the warning, RSET and QUIT.
        EXPECT_FALSE(session(Rcpt, rejected, cut));
        EXPECT_EQ(log.lines.count(QStringLiteral("SMTP:SMTP_ERR: ") + rejected), 1)
            << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.lines.contains(QStringLiteral(
            "SMTP:WARNING The server rejected the recipient <ops@example.test>; it does not get "
            "this mail")));
        EXPECT_TRUE(channel->sent.endsWith(QLatin1String("RSET\r\nQUIT\r\n"))) << channel->sent.toStdString();
    }
}
