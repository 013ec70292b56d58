#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include "MailTestSupport.h"
#include "SmtpServerProcess.h"
#include "TestCertificates.h"
#include "core/AgentContext.h"
#include "core/PollCycle.h"
#include "mail/AlertNotice.h"
#include "mail/AlertSchedule.h"
#include "mail/SMTPClient.h"
#include "platform/TcpSocket.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;
using TlsMode = SMTPClient::TlsMode;

namespace {

QString madeFolder(const QString& path) {
    QDir().mkpath(path);
    return path;
}

// Runs the event loop until `done` holds or ten seconds pass.
template <typename F>
bool waitFor(F done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// A scripted server for what the real one cannot be made to do on cue: to each connection it
// sends `clear` in the clear and turns to TLS at once, with the test's server certificate; over
// TLS it then sends `protectedText`.
class ClearThenTlsServer : public QTcpServer {
public:
    ClearThenTlsServer(const test::TestCertificates& pki, QByteArray clear,
                       QByteArray protectedText)
        : clear_(std::move(clear)), protected_(std::move(protectedText)) {
        certificate_ = QSslCertificate::fromPath(pki.serverCertificate()).value(0);
        key_ = QSslKey(test::readFile(pki.serverKey()), QSsl::Ec);
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* s = new QSslSocket(this);
        if (!s->setSocketDescriptor(descriptor)) return;
        s->setLocalCertificate(certificate_);
        s->setPrivateKey(key_);
        const QByteArray text = protected_;
        connect(s, &QSslSocket::encrypted, s, [s, text] { s->write(text); });
        s->write(clear_);
        s->startServerEncryption();
    }

private:
    QByteArray clear_;
    QByteArray protected_;
    QSslCertificate certificate_;
    QSslKey key_;
};

// How the real server treats TLS.
enum class Server {
    Plain,      // offers no STARTTLS
    Tls,        // STARTTLS with the right certificate
    WrongHost,  // ... with a certificate of the right CA for another host name
    Expired,    // ... with an expired certificate of the right CA
    Refuses,    // offers STARTTLS and answers it with 454
    Garbage,    // answers STARTTLS with 220 and then sends no handshake but text
    Injects,    // sends a line in the clear right after its 220 to STARTTLS, then TLS
};

// Sessions against the real SMTP server with STARTTLS (or implicit TLS), its certificate signed
// by a CA the test makes, in time running five times faster.
class SmtpTlsTest : public ::testing::Test {
protected:
    SmtpTlsTest() : ctx(t.env()), pki(madeFolder(t.path(QStringLiteral("pki")))) {
        t.env().setClock(&clock);
        ctx.statusLog = &log;
    }

    void SetUp() override {
        if (!test::SmtpServerProcess::available())
            GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
        if (!pki.ok()) GTEST_SKIP() << pki.why().toStdString();
    }

    // A server in a spool folder of its own.
    std::unique_ptr<test::SmtpServerProcess> startServer(const QString& name, Server kind,
                                                         QStringList options = {}) {
        spool = madeFolder(t.path(name));
        const QString certificate = kind == Server::WrongHost ? pki.wrongHostCertificate()
                                    : kind == Server::Expired ? pki.expiredCertificate()
                                                              : pki.serverCertificate();
        if (kind != Server::Plain)
            options << QStringLiteral("--tls") << certificate << pki.serverKey();
        if (kind == Server::Refuses)
            options << QStringLiteral("--starttls-reply")
                    << QStringLiteral("454 4.7.0 TLS not available due to temporary reason");
        if (kind == Server::Garbage) options << QStringLiteral("--starttls-garbage");
        if (kind == Server::Injects)
            options << QStringLiteral("--starttls-inject")
                    << QStringLiteral("554 5.7.0 injected in the clear");
        return std::make_unique<test::SmtpServerProcess>(
            QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
            QStringLiteral("relay-user"), QStringLiteral("Relay pass 7"), options);
    }

    void configure(SMTPClient& c, quint16 port, TlsMode mode, const QString& caFile) {
        c.setMailEnabled(true);
        c.MailServer = QStringLiteral("127.0.0.1");
        c.SMTPPort = static_cast<qint16>(port);
        c.TimeOut = 10;
        c.Retries = 1;
        c.FromAddress = QStringLiteral("agent@example.test");
        c.ToAddress = QStringLiteral("ops@example.test");
        c.RelayUser = QStringLiteral("relay-user");
        c.RelayPassword = QStringLiteral("Relay pass 7");
        c.Message = QStringLiteral("Disk low");
        c.Tls = mode;
        c.CAFile = caFile;
    }

    // The status lines without the "SMTP:" prefix and without the close that a server may
    // report after its 221.
    QStringList statusLines() const {
        QStringList out;
        for (const QString& line : log.lines) {
            if (line != QLatin1String("SMTP:connection closed.")) out << line.mid(5);
        }
        return out;
    }
    QJsonObject stored(int n) const {
        return QJsonDocument::fromJson(test::readFile(spool + QLatin1Char('/') +
                                                      QString::number(n) + QStringLiteral(".json")))
            .object();
    }
    QString authLog() const {
        return QString::fromUtf8(test::readFile(spool + QStringLiteral("/auth.log")));
    }
    // How many times the server was sent STARTTLS.
    qsizetype startTlsCommands() const {
        return test::readFile(spool + QStringLiteral("/starttls.log")).count('\n');
    }

    test::TestEnv t;
    test::ScaledClock clock;
    test::CaptureLog log;
    core::AgentContext ctx;
    test::TestCertificates pki;
    QString spool;
};

// Every mode against servers with and without STARTTLS, with faulty certificates and faulty
// STARTTLS: what is sent, what is said, and whether the mail arrives and over TLS.
TEST_F(SmtpTlsTest, EachModeAgainstServersWithAndWithoutStartTls) {
    const QString verified =
        QStringLiteral("TLS established (TLSv1.3), server certificate verified");
    const QString unverified = QStringLiteral(
        "WARNING TLS established (TLSv1.3) with a server certificate that was NOT "
        "verified: ");
    const QString checkFailed =
        QStringLiteral("TLS_ERROR: The server certificate failed the check: ");
    const QString wrongHost =
        QStringLiteral("*The host name did not match any of the valid hosts for this certificate");
    const QString expired = QStringLiteral("*The certificate has expired");
    // An opportunistic session without verified TLS sends no password, and says why.
    const QString withheld = QStringLiteral(
        "WARNING AUTH is not sent: the relay password goes only over TLS with a verified "
        "server certificate, and here ");
    const QString tail = QStringLiteral(
        ". The mail goes out without AUTH. To authenticate, make the certificate verifiable "
        "(CAFile names the certificate to trust) or set TLS to Off to send the password "
        "without encryption");
    // The plain session an opportunistic one falls back to, after the one warning.
    const QStringList fallback = {"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                  "Handshaking...", withheld + "STARTTLS failed: *" + tail};
    const QString fallsBack = QStringLiteral("); the mail goes out in a new session without TLS");
    enum class Ca { System, Right, Wrong };
    struct {
        const char* name;
        Server server;
        TlsMode mode;
        Ca ca;
        bool delivered;
        bool overTls;
        bool auth;  // the password went to the server
        int failedSessions;
        int startTls;  // STARTTLS commands the server got
        // The status lines after "Handshaking..." up to the transaction. One that ends in ": "
        // is compared up to its length; one with a "*" by the text before it and a text after
        // it that the rest holds.
        QStringList between;
    } cases[] = {
        // clang-format off
        {"opportunistic", Server::Tls, TlsMode::Opportunistic, Ca::Right, true, true, true, 0, 1,
         {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"opportunistic-untrusted", Server::Tls, TlsMode::Opportunistic, Ca::System, true, true,
         false, 0, 1, {"Starting TLS...", unverified,
                       withheld + "the server certificate was NOT verified: *" + tail}},
        {"opportunistic-wrong-host", Server::WrongHost, TlsMode::Opportunistic, Ca::Right, true,
         true, false, 0, 1, {"Starting TLS...", unverified + wrongHost,
                             withheld + "the server certificate was NOT verified: *" + tail}},
        {"opportunistic-expired", Server::Expired, TlsMode::Opportunistic, Ca::Right, true, true,
         false, 0, 1, {"Starting TLS...", unverified + expired,
                       withheld + "the server certificate was NOT verified: *" + tail}},
        {"opportunistic-454", Server::Refuses, TlsMode::Opportunistic, Ca::Right, true, false,
         false, 0, 1,
         QStringList{"Starting TLS...", "WARNING STARTTLS failed (the server replied \"454 "
                        "4.7.0 TLS not available due to temporary reason\"" + fallsBack} +
                fallback},
        {"opportunistic-broken-handshake", Server::Garbage, TlsMode::Opportunistic, Ca::Right,
         true, false, false, 0, 1,
         QStringList{"Starting TLS...", "WARNING STARTTLS failed (*" + fallsBack} + fallback},
        {"required", Server::Tls, TlsMode::Required, Ca::Right, true, true, true, 0, 1,
         {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"required-injected", Server::Injects, TlsMode::Required, Ca::Right, true, true, true, 0,
         1, {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"opportunistic-injected", Server::Injects, TlsMode::Opportunistic, Ca::Right, true, true,
         true, 0, 1, {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"required-wrong-ca", Server::Tls, TlsMode::Required, Ca::Wrong, false, false, false, 2,
         2, {"Starting TLS...", checkFailed}},
        {"required-wrong-host", Server::WrongHost, TlsMode::Required, Ca::Right, false, false,
         false, 2, 2, {"Starting TLS...", checkFailed + wrongHost}},
        {"required-expired", Server::Expired, TlsMode::Required, Ca::Right, false, false, false,
         2, 2, {"Starting TLS...", checkFailed + expired}},
        {"required-454", Server::Refuses, TlsMode::Required, Ca::Right, false, false, false, 1, 1,
         {"Starting TLS...", "SMTP_ERR: 454 4.7.0 TLS not available due to temporary reason\r\n"}},
        {"off", Server::Tls, TlsMode::Off, Ca::Right, true, false, true, 0, 0,
         {"AUTH REQUEST", "WARNING The relay password is sent without encryption (TLS is Off)"}},
        {"off-454", Server::Refuses, TlsMode::Off, Ca::Right, true, false, true, 0, 0,
         {"AUTH REQUEST", "WARNING The relay password is sent without encryption (TLS is Off)"}},
        {"no-starttls", Server::Plain, TlsMode::Opportunistic, Ca::Right, true, false, false, 0, 0,
         {withheld + "the server does not offer STARTTLS" + tail}},
        {"no-starttls-required", Server::Plain, TlsMode::Required, Ca::Right, false, false, false,
         1, 0,
         {"TLS_ERROR: The server does not offer STARTTLS and TLS is required; the session ends "
          "without sending anything"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A relay that takes mail without AUTH too, so that mail without it arrives.
        auto server =
            startServer(QLatin1String(c.name), c.server, {QStringLiteral("--auth-optional")});
        ASSERT_NE(server->port(), 0) << server->why().toStdString();
        SMTPClient client(ctx);  // the AUTH offer is remembered for the life of a client
        configure(client, server->port(), c.mode,
                  c.ca == Ca::System  ? QString()
                  : c.ca == Ca::Right ? pki.caFile()
                                      : pki.otherCaFile());
        log.lines.clear();
        const bool sent = client.Send();
        const QStringList lines = statusLines();
        const QStringList head = {"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                  "Handshaking..."};
        ASSERT_GE(lines.size(), head.size() + c.between.size()) << lines.join('|').toStdString();
        EXPECT_EQ(lines.mid(0, 3), head);
        for (qsizetype i = 0; i < c.between.size(); ++i) {
            const QString& got = lines.at(3 + i);
            const QString& want = c.between.at(i);
            const qsizetype star = want.indexOf(QLatin1Char('*'));
            if (star >= 0)
                EXPECT_TRUE(got.startsWith(want.left(star)) &&
                            got.mid(star).contains(want.mid(star + 1)))
                    << got.toStdString();
            else if (want.endsWith(QLatin1String(": ")))
                EXPECT_TRUE(got.startsWith(want)) << got.toStdString();
            else
                EXPECT_EQ(got, want);
        }
        EXPECT_EQ(lines.count(QStringLiteral("AUTH REQUEST")), c.auth ? 1 : 0);
        EXPECT_EQ(lines.filter(withheld).size(), c.delivered && !c.auth ? 1 : 0);
        EXPECT_EQ(client.authWithheld().isEmpty(), c.auth || !c.delivered);
        // The password, plain or in Base64, reaches the server only with AUTH.
        const QByteArray received = test::readFile(spool + QStringLiteral("/received.log"));
        EXPECT_EQ(received.contains("UmVsYXkgcGFzcyA3"), c.auth);
        EXPECT_FALSE(received.contains("Relay pass 7"));
        EXPECT_LE(lines.filter(QStringLiteral("without encryption")).size(), 1);
        EXPECT_LE(lines.filter(QStringLiteral("WARNING STARTTLS failed")).size(), 1);
        EXPECT_EQ(startTlsCommands(), c.startTls);
        EXPECT_EQ(sent, c.delivered);
        if (c.delivered) {
            EXPECT_EQ(
                lines.mid(lines.size() - 4),
                (QStringList{"Sending (<ops@example.test>)...", "Message sent (<ops@example.test>)",
                             "Disconnecting...", "Disconnected"}));
            const QJsonObject meta = stored(1);
            EXPECT_EQ(meta.value("login").toString(), c.auth ? "relay-user" : "");
            EXPECT_EQ(meta.value("tls").toBool(), c.overTls);
            EXPECT_EQ(authLog(), !c.auth     ? ""
                                 : c.overTls ? "LOGIN tls=True\n"
                                             : "LOGIN tls=False\n");
            EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/2.json")));
        } else {
            // Each session ends at the TLS failure: no password, no message, nothing more said.
            // A failed handshake closed the connection, so the one attempt connects once more.
            const qsizetype block = head.size() + c.between.size();
            EXPECT_EQ(lines.size(), c.failedSessions * block) << lines.join('|').toStdString();
            for (qsizetype at = block; at + block <= lines.size(); at += block)
                EXPECT_EQ(lines.mid(at, block), lines.mid(0, block));
            EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/auth.log")));
            EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/1.json")));
        }
        for (const QString& line : log.lines) {
            EXPECT_FALSE(line.contains(QLatin1String("Relay pass"))) << line.toStdString();
            EXPECT_FALSE(line.contains(QLatin1String("injected"))) << line.toStdString();
        }
    }
}

// Text a third party appends in the clear to the server's "220" to STARTTLS, and that the client
// has received but not read when it turns to TLS, is never read as if the server had sent it over
// TLS: what the client reads after the handshake is the protected text alone. (The scripted
// server beside the real one puts the text into the client's buffer on cue.)
TEST_F(SmtpTlsTest, TextReceivedInTheClearBeforeTheHandshakeIsNeverReadAfterIt) {
    const QByteArray clear =
        "220 2.0.0 Ready to start TLS\r\n250-injected in the clear\r\n"
        "250 AUTH LOGIN\r\n";
    ClearThenTlsServer server(pki, clear, "250-mx.loopback.test\r\n250 8BITMIME\r\n");
    ASSERT_TRUE(server.isListening());
    platform::TcpSocket client;
    qint64 unread = 0;
    bool reading = false;
    QString got;
    QObject::connect(&client, &platform::TcpSocket::DataArrival, [&](qint64 total) {
        if (reading)
            got += client.GetData();
        else
            unread = total;
    });
    QString encrypted, failed;
    QObject::connect(&client, &platform::TcpSocket::Encrypted, [&](const QString& unverified) {
        encrypted = QStringLiteral("yes") + unverified;
        reading = true;
        got += client.GetData();
    });
    QObject::connect(&client, &platform::TcpSocket::TlsFailed,
                     [&](const QString& why) { failed = why; });
    client.setRemoteHost(QStringLiteral("127.0.0.1"));
    client.setRemotePort(server.serverPort());
    client.Connect();
    ASSERT_TRUE(waitFor([&] { return unread >= clear.size(); })) << unread;
    client.StartEncryption({true, pki.caFile()});
    ASSERT_TRUE(waitFor([&] { return got.contains(QLatin1String("250 8BITMIME")); }))
        << got.toStdString() << failed.toStdString();
    EXPECT_EQ(encrypted, "yes");
    EXPECT_EQ(got, "250-mx.loopback.test\r\n250 8BITMIME\r\n");
    client.Abort();
}

// Resource descriptions holding a bare CR or a bare LF reach the real server over TLS as lines
// of their own, and a line that then begins with "." arrives as it was written: the data is
// neither cut short nor changed.
TEST_F(SmtpTlsTest, BareLineEndsInDescriptionsArriveAsLines) {
    auto server = startServer(QStringLiteral("line-ends"), Server::Tls);
    ASSERT_NE(server->port(), 0) << server->why().toStdString();
    SMTPClient client(ctx);
    configure(client, server->port(), TlsMode::Required, pki.caFile());
    AlertNotice alert(ctx, client);
    alert.setLocale(QLocale::c());
    const struct {
        const char* description;
        const char* arrives;
    } cases[] = {
        {"Room 4\rrack 2", "Room 4\r\nrack 2"}, {"Room 5\nrack 3", "Room 5\r\nrack 3"},
        {"Shelf\r.top", "Shelf\r\n.top"},       {"Shelf\n.low", "Shelf\r\n.low"},
        {"Cut\n.\nhere", "Cut\r\n.\r\nhere"},   {"Cut\r.\rthere", "Cut\r\n.\r\nthere"},
        {"Both\r\n.ends", "Both\r\n.ends"},
    };
    int n = 0;
    for (const auto& c : cases) {
        core::AddAlertLine(ctx,
                           AlertSchedule::subject(QStringLiteral("/srv/") + QString::number(++n),
                                                  QString::fromUtf8(c.description)));
    }
    EXPECT_EQ(alert.SendAlertMail(), core::AlertMailLink::Outcome::Sent);
    EXPECT_TRUE(stored(1).value("tls").toBool());
    const QByteArray mail = test::readFile(spool + QStringLiteral("/1.eml"));
    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_TRUE(mail.contains("\r\n     /srv/" + QByteArray::number(++n) + " (" + c.arrives +
                                  ") .............<<<Alert Level>>>\r\n"))
            << mail.toStdString();
    }
    // The rest of the mail after the lines arrived too, and every line ends in CR LF.
    EXPECT_TRUE(mail.contains("The live information from Torvalen")) << mail.toStdString();
    EXPECT_EQ(mail.count('\r'), mail.count("\r\n"));
    EXPECT_EQ(mail.count('\n'), mail.count("\r\n"));
}

// A CA file that holds no certificate is named in the status line: a required check fails at
// once, an opportunistic session goes on and says why the certificate was not verified.
TEST_F(SmtpTlsTest, AnUnreadableCaFileIsNamed) {
    const QString bogus = t.path(QStringLiteral("bogus.pem"));
    test::writeFile(bogus, "not a certificate\n");
    auto server =
        startServer(QStringLiteral("bogus"), Server::Tls, {QStringLiteral("--auth-optional")});
    ASSERT_NE(server->port(), 0) << server->why().toStdString();
    const QString named = QStringLiteral("The CA file \"") + bogus +
                          QStringLiteral("\" holds no certificate that can be read");
    {
        SMTPClient client(ctx);
        configure(client, server->port(), TlsMode::Required, bogus);
        log.lines.clear();
        EXPECT_FALSE(client.Send());
        EXPECT_EQ(statusLines().last(),
                  "TLS_ERROR: " + named + "; the session ends without sending anything");
    }
    {
        SMTPClient client(ctx);
        configure(client, server->port(), TlsMode::Opportunistic, bogus);
        log.lines.clear();
        EXPECT_TRUE(client.Send());
        EXPECT_EQ(statusLines().filter(named).size(), 2) << statusLines().join('|').toStdString();
    }
    // Not verified: the mail went without AUTH.
    EXPECT_EQ(authLog(), "");
}

// A man in the middle of an opportunistic session, in each of the three ways he can keep TLS
// with a verified certificate from it: a forged 454 to STARTTLS, the STARTTLS offer stripped
// from the EHLO reply, a self-signed certificate of his own. With RelayUser set, he never gets
// the password, plain or in Base64; the relay (which wants AUTH) refuses the mail, and the
// status lines, the settings dialog's model and the session say why AUTH was not sent.
TEST_F(SmtpTlsTest, NoPasswordWithoutVerifiedTls) {
    const QString selfSigned = t.path(QStringLiteral("self-signed.pem"));
    const QString selfSignedKey = t.path(QStringLiteral("self-signed.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", selfSignedKey, "-out", selfSigned});
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0)
        << openssl.readAllStandardError().toStdString();
    const struct {
        const char* name;
        QStringList options;
        QString reason;
    } cases[] = {
        {"forged-454",
         {"--tls", pki.serverCertificate(), pki.serverKey(), "--starttls-reply",
          "454 4.7.0 TLS not available due to temporary reason"},
         "STARTTLS failed: the server replied \"454 4.7.0 TLS not available due to temporary "
         "reason\""},
        {"stripped-starttls", {}, "the server does not offer STARTTLS"},
        {"self-signed",
         {"--tls", selfSigned, selfSignedKey},
         "the server certificate was NOT verified: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spool = madeFolder(t.path(QLatin1String(c.name)));
        test::SmtpServerProcess server(QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"),
                                       spool, QStringLiteral("relay-user"),
                                       QStringLiteral("Relay pass 7"), c.options);
        ASSERT_NE(server.port(), 0) << server.why().toStdString();
        SMTPClient client(ctx);
        configure(client, server.port(), TlsMode::Opportunistic, QString());
        log.lines.clear();
        EXPECT_FALSE(client.form().sendTestMessage());
        const QString line = client.form().testAuthNotice();
        EXPECT_TRUE(
            line.startsWith("WARNING AUTH is not sent: the relay password goes only over "
                            "TLS with a verified server certificate, and here " +
                            c.reason))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith("or set TLS to Off to send the password without encryption"));
        const QStringList lines = statusLines();
        EXPECT_EQ(lines.count(line), 1) << lines.join('|').toStdString();
        EXPECT_EQ(lines.count(QStringLiteral("AUTH REQUEST")), 0);
        // The relay's refusal of the mail without AUTH follows the warning.
        const qsizetype at = lines.indexOf(line);
        ASSERT_GE(at, 0);
        EXPECT_TRUE(lines.mid(at).join('|').contains(QLatin1String("SMTP_ERR: 530")))
            << lines.join('|').toStdString();
        const QByteArray received = test::readFile(spool + QStringLiteral("/received.log"));
        EXPECT_TRUE(received.contains("MAIL FROM:")) << received.toStdString();
        EXPECT_FALSE(received.contains("AUTH"));
        EXPECT_FALSE(received.contains("Relay pass 7"));
        EXPECT_FALSE(received.contains("UmVsYXkgcGFzcyA3"));
        EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/auth.log")));
        EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/1.json")));
    }
}

// Port 465 speaks TLS from the first byte; shown in a network namespace of the test's own, where
// the port is surely free.
TEST_F(SmtpTlsTest, Port465UsesImplicitTls) {
    test::NetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.why().toStdString();
    auto server = startServer(
        QStringLiteral("implicit"), Server::Tls,
        {QStringLiteral("--implicit"), QStringLiteral("--port"), QStringLiteral("465")});
    ASSERT_EQ(server->port(), 465) << server->why().toStdString();
    SMTPClient client(ctx);
    configure(client, 465, TlsMode::Required, pki.caFile());
    EXPECT_TRUE(client.Send());
    EXPECT_EQ(statusLines().mid(0, 5),
              (QStringList{"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                           "TLS established (TLSv1.3), server certificate verified",
                           "Handshaking...", "AUTH REQUEST"}));
    EXPECT_TRUE(stored(1).value("tls").toBool());
}

}  // namespace
