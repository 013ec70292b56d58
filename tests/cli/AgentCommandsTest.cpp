// `torvalen status`, `torvalen resources` and the changing commands against a running agent (a
// copy of the built program installed as the service of a temporary installation, on free
// loopback ports), and `torvalen mail test` against a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include "../mail/SmtpServerProcess.h"
#include "Installation.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

// One MiB in bytes. The 64 MB volumes below are expected to report freeMB 64.
constexpr quint64 kMB = 1048576;

// Runs the service tool (start, stop, state) on the installation; its printed result.
QString serviceTool(test::Installation& inst, const QString& op) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The child gets the test's environment plus these two variables. Its stdout is trimmed, so a
    // success reads "1".
    e.insert("TORVALEN_NO_SYSLOG", "1");
    e.insert("TORVALEN_NO_SYSTEMD", "1");
    p.setProcessEnvironment(e);
    // The tool takes the installation folder first and the operation second.
    p.start(QStringLiteral(TORVALEN_SERVICE_TOOL), {inst.folder(), op});
    // A tool still running after 30 s gives "did not finish", which fails any comparison with "1".
    if (!p.waitForFinished(30000)) return QStringLiteral("did not finish");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// What the status page on `port` says, "" while nothing answers.
QString page(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // If nothing accepts the connection within 2 s, the result is an empty page, so a waitFor loop
    // keeps polling.
    if (!s.waitForConnected(2000)) return {};
    s.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray got;
    QDeadlineTimer deadline(5000);
    // Reads until "-->" arrives, the peer closes, or 5 s pass. Seeing "-->" is taken as the page
    // being complete.
    while (!got.contains("-->") && !deadline.hasExpired()) {
        if (s.waitForReadyRead(100))
            got += s.readAll();
        else if (s.state() != QAbstractSocket::ConnectedState)
            break;
    }
    // The final readAll picks up bytes that arrived after the last wait.
    return QString::fromUtf8(got + s.readAll());
}

template <typename F>
bool waitFor(F done, int ms) {
    QDeadlineTimer deadline(ms);
    // done is checked before the deadline, so a condition that is already true succeeds even with
    // ms 0. Between checks the loop sleeps 250 ms.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(250);
    }
    return true;
}

TEST(AgentCommands, StatusAndResourcesReadTheRunningAgentWhichTakesTheChanges) {
    // Both volumes have 64 MB free. The test expects only low, with alert 100, to be in alert;
    // fine, with alert 10, and the red directory on fine, with alert 1, are not.
    test::TmpfsVolume fine(64 * kMB), low(64 * kMB);
    ASSERT_TRUE(fine.ok() && low.ok());
    test::Installation inst;
    const quint16 webPort = test::agentPort(), netPort = test::agentPort();
    // A name with an escape sequence that would turn a terminal red.
    const QString red = fine.path() + "/\x1b[31mred";
    ASSERT_TRUE(QDir().mkpath(red));
    // The description literal is split after its two bytes so that "31m" is not read as more hex
    // digits of the \x escape. The test later expects those two bytes to appear as U+FFFD.
    const QStringList setup[] = {
        {"settings", "set", "WebPort", QString::number(webPort), "NetPort",
         QString::number(netPort), "PollInterval", "30"},
        {"resources", "add", fine.path(), "--alert", "10", "--description", "Fine"},
        {"resources", "add", low.path(), "--alert", "100", "--description", "Low"},
        {"resources", "add", red, "--alert", "1", "--description",
         "\xc2\x9b"
         "31m"},
    };
    // Each setup command must succeed before any agent exists. The settings give the loopback
    // ports and a 30 s poll interval.
    for (const QStringList& args : setup) {
        const Answer r = inst.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.dump();
    }

    // No agent: its state is unknown.
    const Answer stopped = inst.run({"status"});
    // With the service not installed, status exits 1, prints the state on stdout and gives the
    // reason on stderr.
    EXPECT_EQ(stopped.exitCode, 1) << stopped.dump();
    EXPECT_EQ(stopped.text(), "Service zelkovar: not installed\n");
    EXPECT_EQ(stopped.error(), "torvalen: the agent does not run, so its state is unknown\n");
    EXPECT_EQ(inst.run({"resources", "--json"}).json()["agentRunning"], QJsonValue(false));

    ASSERT_EQ(inst.run({"--install"}).exitCode, 0);
    // The start request must be accepted. The agent comes up asynchronously, hence the wait below.
    ASSERT_EQ(serviceTool(inst, "start"), "1");
    Answer status;
    // Exit code 1 means the agent's state is still unknown; any other code means the running
    // agent's report was read.
    ASSERT_TRUE(waitFor(
        [&] {
            status = inst.run({"status", "--json"});
            return status.exitCode != 1;
        },
        20000))
        << status.dump();
    // Started, no cycle yet.
    EXPECT_EQ(status.exitCode, 0) << status.dump();
    EXPECT_EQ(status.json()["service"].toObject()["state"].toString(), "Running");
    // Null because HandleStart writes its first report without a cycle.
    EXPECT_EQ(status.json()["lastCycle"], QJsonValue(QJsonValue::Null));
    // Kept so the test can later show that the restart wrote a new start time.
    const QString firstStart = status.json()["started"].toString();

    // The first cycle ends one poll interval (30 s) after the servers start.
    ASSERT_TRUE(waitFor(
        [&] {
            status = inst.run({"status", "--json"});
            return status.json()["lastCycle"].isObject();
        },
        60000))
        << status.dump();
    // Exit code 2 marks a resource in alert; the human form below gives the same code.
    EXPECT_EQ(status.exitCode, 2) << status.dump();
    EXPECT_EQ(status.json()["inAlert"].toInt(), 1);
    const QJsonArray readings = status.json()["resources"].toArray();
    ASSERT_EQ(readings.size(), 3);
    for (const QJsonValue& v : readings) {
        const QJsonObject r = v.toObject();
        SCOPED_TRACE(r["path"].toString().toStdString());
        EXPECT_EQ(r["freeMB"].toInt(), 64);
        // Only the low volume is in alert, which matches inAlert 1 above.
        EXPECT_EQ(r["inAlert"].toBool(), r["path"].toString() == low.path());
    }
    const Answer human = inst.run({"status"});
    EXPECT_EQ(human.exitCode, 2);
    EXPECT_TRUE(human.text().startsWith("Service zelkovar: Running\nLast poll cycle: ended "))
        << human.dump();
    // The columns are the path, free MB 64 and alert 100, then ALERT. The path is escaped because
    // it may hold regex characters.
    EXPECT_TRUE(human.text().contains(
        QRegularExpression(QRegularExpression::escape(low.path()) + " +64 +100  ALERT\n")))
        << human.dump();
    EXPECT_TRUE(human.text().endsWith("\n1 of 3 resources in alert\n")) << human.dump();
    // Control characters are shown, not obeyed, in every table.
    const Answer resources = inst.run({"resources"});
    // Both the status table and the resources table must lack the ESC byte and the two-byte
    // sequence, and the ESC must appear as U+241B instead.
    for (const Answer* a : {&human, &resources}) {
        EXPECT_TRUE(a->text().contains(fine.path() + "/\u241b[31mred")) << a->dump();
        EXPECT_FALSE(a->out.contains('\x1b') || a->out.contains("\xc2\x9b")) << a->dump();
    }
    EXPECT_TRUE(resources.text().contains("\ufffd31m")) << resources.dump();

    const Answer listed = inst.run({"resources", "--json"});
    // With the agent up, resources --json reports agentRunning true.
    EXPECT_EQ(listed.json()["agentRunning"], QJsonValue(true));
    for (const QJsonValue& v : listed.json()["resources"].toArray())
        EXPECT_EQ(v.toObject()["freeMB"].toInt(), 64);

    // Changes while it runs: a resource (the next cycle reads the list) and an interval (the
    // service is restarted, as the setup window's OK does).
    ASSERT_TRUE(QDir().mkpath(fine.path() + "/third"));
    // Adding a resource needs no restart, because the next cycle reads the list.
    const Answer added = inst.run({"resources", "add", fine.path() + "/third", "--alert", "1"});
    EXPECT_EQ(added.exitCode, 0) << added.dump();
    const Answer set = inst.run({"settings", "set", "PollInterval", "45", "--json"});
    EXPECT_EQ(set.exitCode, 0) << set.dump();
    // Changing PollInterval restarts the service, and the JSON answer says so.
    EXPECT_EQ(set.json()["service"].toString(), "restarted");
    QString shown;
    // The web page answers again once the restarted service has started its servers.
    ASSERT_TRUE(waitFor(
        [&] {
            shown = page(webPort);
            return shown.contains("Next Poll in");
        },
        20000));
    const int next =
        QRegularExpression("Next Poll in (\\d+) seconds").match(shown).captured(1).toInt();
    // More than 30 seconds can only come from the new 45 s interval, which shows the restarted
    // service took the change. 45 is the upper bound.
    EXPECT_GT(next, 30) << shown.toStdString();
    EXPECT_LE(next, 45) << shown.toStdString();
    // The "</" right after the path checks that the new resource is listed exactly, not as a
    // prefix of a longer path.
    EXPECT_TRUE(shown.contains(fine.path() + "/third</")) << shown.toStdString();
    const Answer restarted = inst.run({"status", "--json"});
    // A new started value shows that the process really restarted.
    EXPECT_NE(restarted.json()["started"].toString(), firstStart);
    const QStringList texts = inst.eventTexts();
    // The event log records the change with its old and new value, and both steps of the restart.
    EXPECT_TRUE(texts.contains("Command line (root): setting PollInterval changed from 30 to 45"));
    EXPECT_TRUE(texts.contains("Stopping Torvalen service..."));
    EXPECT_TRUE(texts.contains("Starting Torvalen service..."));

    // The stop must be accepted, and every process of the installation must be gone within 15 s,
    // so no agent outlives the test.
    EXPECT_EQ(serviceTool(inst, "stop"), "1");
    ASSERT_TRUE(waitFor([&] { return inst.processes().isEmpty(); }, 15000));
}

TEST(AgentCommands, MailTestSendsTheTestMessageAndPrintsTheSession) {
    // Skipped rather than failed where the SMTP test server cannot run.
    if (!test::SmtpServerProcess::available())
        GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
    test::Installation inst;
    const QString spool = inst.file("spool");
    ASSERT_TRUE(QDir().mkpath(spool));
    test::SmtpServerProcess server(QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
                                   "relay-user", "Relay-pass-7");
    // Port 0 means the server did not start, and why() gives the reason.
    ASSERT_NE(server.port(), 0) << server.why().toStdString();

    // Mail starts off, so the test command refuses with exit 1 and sends nothing.
    const Answer off = inst.run({"mail", "test"});
    EXPECT_EQ(off.exitCode, 1) << off.dump();
    EXPECT_EQ(off.error(),
              "torvalen: mail is off (the setting Enabled is False); nothing was sent\n");

    // The password goes in on stdin, so it never appears in the argument list.
    const Answer set = inst.run(
        {"settings", "set", "Enabled", "True", "MailServer", "127.0.0.1", "SMTPPort",
         QString::number(server.port()), "TimeOut", "10", "FromAddress", "agent@example.test",
         "ToAddress", "ops@example.test", "RelayUser", "relay-user", "--password-stdin"},
        "Relay-pass-7\n");
    ASSERT_EQ(set.exitCode, 0) << set.dump();

    // The server offers no TLS, so with the default TLS (Opportunistic) the password is not
    // sent: the session's line says why, and the answer's last line repeats it after the
    // server's refusal of the mail without AUTH.
    const QString withheld =
        "SMTP:WARNING AUTH is not sent: the relay password goes only over TLS with a verified "
        "server certificate, and here the server does not offer STARTTLS. The mail goes out "
        "without AUTH. To authenticate, make the certificate verifiable (CAFile names the "
        "certificate to trust) or set TLS to Off to send the password without encryption";
    // With TLS at its default and no STARTTLS offered, the mail goes out without AUTH and the
    // server refuses it, so the exit code is 1.
    const Answer unverified = inst.run({"mail", "test"});
    EXPECT_EQ(unverified.exitCode, 1) << unverified.dump();
    EXPECT_TRUE(unverified.text().contains(withheld + "\n")) << unverified.dump();
    EXPECT_TRUE(unverified.error().startsWith("torvalen: the test message was not sent: SMTP:"))
        << unverified.dump();
    EXPECT_TRUE(unverified.error().endsWith("; " + withheld + "\n")) << unverified.dump();
    // The password must not appear in the output, and the spool must hold no auth.log.
    EXPECT_FALSE(unverified.out.contains("Relay-pass-7"));
    EXPECT_FALSE(QFileInfo::exists(spool + "/auth.log"));
    ASSERT_EQ(inst.run({"settings", "set", "TLS", "Off"}).exitCode, 0);
    // A snapshot of the hive taken after the last setting, compared after the send.
    const QByteArray hive = test::readFile(inst.file("hklm.reg"));

    const Answer sent = inst.run({"mail", "test"});
    EXPECT_EQ(sent.exitCode, 0) << sent.dump();
    // The session's line names the recipient, and the spool's 1.eml must hold the message with
    // CRLF line ends.
    EXPECT_TRUE(sent.text().contains("SMTP:Message sent (<ops@example.test>)\n")) << sent.dump();
    EXPECT_TRUE(sent.text().endsWith("The test message was sent to ops@example.test.\n"));
    const QByteArray message = test::readFile(spool + "/1.eml");
    EXPECT_TRUE(message.contains("\r\nSubject: Torvalen test message\r\n"))
        << message.toStdString();
    EXPECT_TRUE(message.contains("\r\n\r\nThis is a test message from Torvalenv3.5.5\r\n"));
    // A test sends with what is stored and stores nothing.
    EXPECT_EQ(test::readFile(inst.file("hklm.reg")), hive);

    // The JSON answer carries the same session lines as the text form.
    const Answer json = inst.run({"mail", "test", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.dump();
    EXPECT_EQ(json.json()["sent"], QJsonValue(true));
    EXPECT_TRUE(json.json()["lines"].toArray().contains(
        QJsonValue("SMTP:Message sent (<ops@example.test>)")));

    // A server that refuses the login: the session's failure is the answer.
    ASSERT_EQ(inst.run({"settings", "set", "--password-stdin"}, "wrong\n").exitCode, 0);
    const Answer refused = inst.run({"mail", "test"});
    EXPECT_EQ(refused.exitCode, 1) << refused.dump();
    EXPECT_TRUE(refused.error().startsWith("torvalen: the test message was not sent: SMTP:"))
        << refused.dump();
    EXPECT_FALSE(refused.out.contains("Relay-pass-7") || refused.err.contains("wrong"));
}

}  // namespace
