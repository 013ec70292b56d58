/*
 * Tests the alert mail: its body, its link to the live information, and its delivery. A fixture
 * builds the agent context with two alert lines, a 900-second poll interval and web port 8080,
 * together with a mail subsystem whose alert and client parts are driven directly. The body is
 * checked whole under two locales, and the link is checked without a web server inside a network
 * namespace. Another test checks that the alert lines are emptied even when mail is disabled. The
 * last test saves the settings through the form, loads them back, sends to a real SMTP server
 * process, and then checks the log, the stored messages and their metadata.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "MailTestSupport.h"
#include "SmtpServerProcess.h"
#include "core/AgentContext.h"
#include "core/PollCycle.h"
#include "mail/MailSubsystem.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

// Stands in for the status servers so the link uses a fixed documentation address, and both init
// calls do nothing.
class FakeServers : public core::StatusServersLink {
public:
    void WebInit() override {}
    void NetInit() override {}
    QString webLocalIP() override { return QStringLiteral("192.0.2.7"); }
};

// The body's fixed lines around the alert lines, the interval and the link.
QString expectedBody(const QString& alertLines, const QString& minutes, const QString& link) {
    // Builds the expected text with CR LF line ends around the parts that vary. The text must
    // match what composeBody writes character for character, because the body is compared whole.
    return QStringLiteral(
               "This is an automated message, please do not reply.\r\n"
               "\r\n"
               "This is an alert for the following resources:\r\n"
               "\r\n") +
           alertLines + QStringLiteral("\r\n\r\nThis message will be sent approximately every ") +
           minutes +
           QStringLiteral(
               " minute(s) or so,until the problem is resolved.\r\n"
               "\r\n"
               "The live information from Torvalen may be viewed at:\r\n") +
           link + QStringLiteral("\r\n\r\n\r\n");
}

// The two lines as AddAlertLine writes them: five spaces, the text, then the dotted alert marker,
// each ending in CR LF.
const QString kAlertLines = QStringLiteral(
    "     \\\\fs1\\users (Home folders) .............<<<Alert Level>>>\r\n"
    "     /srv .............<<<Alert Level>>>\r\n");

class AlertMailTest : public ::testing::Test {
protected:
    AlertMailTest() : ctx(t.env()), mail(ctx) {
        // Status lines go to the capture log so tests can compare them line by line.
        ctx.statusLog = &log;
        // The C locale fixes the number and date formats for the tests that don't set their own.
        mail.alert().setLocale(QLocale::c());
        // 900 seconds show in the body as 15.00 minutes in the C locale and as 15,00 in German.
        ctx.config.PollInterval = 900;
        ctx.config.WebPort = 8080;
        core::AddAlertLine(ctx, QStringLiteral("\\\\fs1\\users (Home folders)"));
        core::AddAlertLine(ctx, QStringLiteral("/srv"));
    }

    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
    MailSubsystem mail;
};

TEST_F(AlertMailTest, TheBodyIsExactWithTheLocalesNumbersDateAndTimeWithoutTheZone) {
    FakeServers servers;
    ctx.statusServers = &servers;
    struct {
        QLocale locale;
        const char* minutes;
        const char* when;  // short date, a space, long time without the zone; no line end
    } cases[] = {
        {QLocale::c(), "15.00", "12 Dec 2026 20:30:54"},
        {QLocale(QLocale::German, QLocale::Germany), "15,00", "12.12.26 20:30:54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The locale changes the decimal sign of the minutes and the date format, but not the
        // fixed wording.
        mail.alert().setLocale(c.locale);
        EXPECT_EQ(mail.alert().composeBody(),
                  expectedBody(kAlertLines, QLatin1String(c.minutes),
                               QStringLiteral("http://192.0.2.7:8080")) +
                      QLatin1String(c.when));
    }
}

// Without the web server the link names the machine's first IPv4 address that is not a
// loopback one, or 127.0.0.1 when it has none; shown in a network namespace of known addresses.
TEST_F(AlertMailTest, WithoutTheWebServerTheLinkUsesTheMachinesAddress) {
    test::NetworkNamespace ns;
    // The test is skipped where no namespace can be made, with the reason the namespace gives.
    if (!ns.ok()) GTEST_SKIP() << ns.why().toStdString();
    auto link = [&] {
        const QString body = mail.alert().composeBody();
        const qsizetype at = body.indexOf(QLatin1String("http://"));
        return body.mid(at, body.indexOf(QLatin1Char('\r'), at) - at);
    };
    EXPECT_EQ(link(), "http://127.0.0.1:8080");
    ASSERT_TRUE(ns.addAddress(QStringLiteral("192.0.2.44")));
    // Once an IPv4 address that is not loopback is added, the next body composed uses it.
    EXPECT_EQ(link(), "http://192.0.2.44:8080");
}

TEST_F(AlertMailTest, SendingEmptiesTheAlertLinesEvenWhenMailIsDisabled) {
    // Even with mail disabled, sending clears the alert text and still composes the message into
    // the client, and nothing is logged.
    ctx.alertMail->SendAlertMail();
    EXPECT_TRUE(ctx.poll.AlertText.isEmpty());
    EXPECT_TRUE(mail.client().Message.contains(kAlertLines));
    EXPECT_TRUE(log.lines.isEmpty());
}

// The whole road against a real SMTP server: settings saved and loaded through the hive, the
// alert mail composed and delivered to two recipients in one authenticated session.
TEST_F(AlertMailTest, IsDeliveredToTwoRecipientsInOneSessionByARealServer) {
    if (!test::SmtpServerProcess::available())
        GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
    const QString spool = t.path(QStringLiteral("spool"));
    ASSERT_TRUE(QDir().mkpath(spool));
    FakeServers servers;
    ctx.statusServers = &servers;
    // The server process stores each message it receives, with its envelope, in the spool folder,
    // and it is given this user and password to accept.
    test::SmtpServerProcess server(QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
                                   QStringLiteral("relay-user"), QStringLiteral("Relay pass 7"));
    ASSERT_NE(server.port(), 0) << server.why().toStdString();

    SMTPSettingsModel& form = mail.client().form();
    // ensureCreated prepares the form before its fields are set. The destroy below discards it, so
    // the values checked afterwards must come back through SMTPSettingsLoad.
    form.ensureCreated();
    form.setChkEnableSMTP(1);
    form.txtMailServer = QStringLiteral("127.0.0.1");
    form.txtSMTPPort = QString::number(server.port());
    form.txtFROMName = QStringLiteral("Torvalen on vm");
    form.txtFROMAddress = QStringLiteral("Agent <agent@example.test>");
    form.txtTOName = QStringLiteral("Operations");
    // The two recipients are separated by a semicolon, and the space after it is kept, as the log
    // line for the second message shows.
    form.txtTOAddress = QStringLiteral("ops@example.test; oncall@example.test");
    form.txtRecieptName = QStringLiteral("Ops desk");
    form.txtRecieptAddress = QStringLiteral("receipts@example.test");
    form.txtOrganization = QStringLiteral("Example Org");
    form.cmbPriorityIndex = 3;  // "Urgent", 2
    form.txtTimeOut = QStringLiteral("10");
    form.setChkUseAuth(1);
    form.txtRelayUser = QStringLiteral("relay-user");
    form.txtRelayPassword = QStringLiteral("Relay pass 7");
    // The test server offers no TLS: the password goes in plain text only with TLS Off.
    form.cmbTLSIndex = form.cmbTLS().indexOf(QStringLiteral("Off"));
    // Saving writes the form's values to the hive, and the load after destroy reads them back from
    // there.
    mail.client().SMTPSettingsSave();
    form.destroy();
    mail.client().SMTPSettingsLoad();  // as the poll cycle's ConfigLoad does
    ASSERT_EQ(mail.client().RelayPassword, "Relay pass 7");

    // A scale of 1 makes waits take real time, which the exchange with a real server needs.
    test::ScaledClock realTime(1);  // real waits, a known date
    t.env().setClock(&realTime);
    ctx.alertMail->SendAlertMail();

    QStringList lines = log.lines;
    // The server may close its side after 221 before the client does.
    EXPECT_LE(lines.removeAll(QStringLiteral("SMTP:connection closed.")), 1);
    const QStringList expectedLines = {
        "SMTP:Connecting to 127.0.0.1...",
        "SMTP:Connected to 127.0.0.1",
        "SMTP:Handshaking...",
        "SMTP:AUTH REQUEST",
        "SMTP:WARNING The relay password is sent without encryption (TLS is Off)",
        "SMTP:Message 1 of 2 (ops@example.test)",
        "SMTP:Sending (<ops@example.test>)...",
        "SMTP:Message sent (<ops@example.test>)",
        "SMTP:=====",
        "SMTP:Message 2 of 2 ( oncall@example.test)",
        "SMTP:Sending (<oncall@example.test>)...",
        "SMTP:Message sent (<oncall@example.test>)",
        "SMTP:=====",
        "SMTP:Disconnecting...",
        "SMTP:Disconnected",
    };
    EXPECT_EQ(lines, expectedLines);
    // quitAccepted confirms that the server answered the final QUIT.
    EXPECT_TRUE(mail.client().quitAccepted());
    EXPECT_TRUE(ctx.poll.AlertText.isEmpty());

    // The expected body as the C locale composes it, with the fixed link from FakeServers.
    const QString body = expectedBody(kAlertLines, QStringLiteral("15.00"),
                                      QStringLiteral("http://192.0.2.7:8080")) +
                         QStringLiteral("12 Dec 2026 20:30:54");
    const char* recipients[] = {"ops@example.test", "oncall@example.test"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(recipients[i]);
        // The spool files are numbered 1 and 2 in the order messages arrive, one delivery for each
        // recipient within the same session.
        const QString base = spool + QLatin1Char('/') + QString::number(i + 1);
        const QJsonObject meta =
            QJsonDocument::fromJson(test::readFile(base + QStringLiteral(".json"))).object();
        EXPECT_EQ(meta.value("from").toString(), "agent@example.test");
        EXPECT_EQ(meta.value("to").toArray().toVariantList(), QVariantList{recipients[i]});
        EXPECT_EQ(meta.value("login").toString(), "relay-user");
        // The EHLO name is localdomain, the same default that the IPInfo tests show.
        EXPECT_EQ(meta.value("ehlo").toString(), "localdomain");

        const QString stored = QString::fromUtf8(test::readFile(base + QStringLiteral(".eml")));
        // The Date header has its own day-month-year form ending in GMT, unlike the locale date in
        // the body. The Subject is empty, and X-Priority 2 matches the priority index chosen
        // above.
        const QString header =
            QStringLiteral(
                "Date: 12-Dec-2026 20:30:54 GMT\r\n"
                "From: \"Torvalen on vm\"<agent@example.test>\r\n"
                "To: \"Operations\"<%1>\r\n"
                "Organization: Example Org\r\n"
                "Subject: \r\n"
                "X-Mailer: Torvalen v3.5.5 (torvalen.halvor.example)\r\n"
                "X-Priority: 2\r\n"
                "Disposition-Notification-To: \"Ops desk\" <receipts@example.test>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain\r\n"
                "\r\n")
                .arg(QLatin1String(recipients[i]));
        // The body, then the three line ends that precede the final dot.
        EXPECT_EQ(stored, header + QStringLiteral("\r\n") + body + QStringLiteral("\r\n\r\n\r\n"));
    }
    // There is no third message, so each recipient received exactly one.
    EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/3.eml")));
    // No log line may contain the relay password, even though authentication is logged.
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(QLatin1String("Relay pass"))) << line.toStdString();
}

}  // namespace
