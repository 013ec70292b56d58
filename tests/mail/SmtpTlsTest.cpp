#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "MailTestSupport.h"
#include "SmtpServerProcess.h"
#include "TestCertificates.h"
#include "core/AgentContext.h"
#include "mail/SMTPClient.h"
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

    // A server in a spool folder of its own; with `tls` it offers STARTTLS.
    std::unique_ptr<test::SmtpServerProcess> startServer(const QString& name, bool tls,
                                                         QStringList options = {}) {
        spool = madeFolder(t.path(name));
        if (tls)
            options =
                QStringList{QStringLiteral("--tls"), pki.serverCertificate(), pki.serverKey()} +
                options;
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

    test::TestEnv t;
    test::ScaledClock clock;
    test::CaptureLog log;
    core::AgentContext ctx;
    test::TestCertificates pki;
    QString spool;
};

TEST_F(SmtpTlsTest, EachModeAgainstServersWithAndWithoutStartTls) {
    const QString verified =
        QStringLiteral("TLS established (TLSv1.3), server certificate verified");
    const QString unverified = QStringLiteral(
        "WARNING TLS established (TLSv1.3) with a server certificate that was NOT "
        "verified: ");
    enum class Ca { System, Right, Wrong };
    struct {
        const char* name;
        bool serverTls;
        TlsMode mode;
        Ca ca;
        bool delivered;
        bool overTls;
        int failedSessions;
        // The status lines after "Handshaking..." up to the transaction; the last one is only
        // compared up to its length when the case ends there.
        QStringList between;
    } cases[] = {
        // clang-format off
        {"opportunistic", true, TlsMode::Opportunistic, Ca::Right, true, true, 0,
         {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"opportunistic-untrusted", true, TlsMode::Opportunistic, Ca::System, true, true, 0,
         {"Starting TLS...", unverified}},
        {"required", true, TlsMode::Required, Ca::Right, true, true, 0,
         {"Starting TLS...", verified, "AUTH REQUEST"}},
        {"required-wrong-ca", true, TlsMode::Required, Ca::Wrong, false, false, 2,
         {"Starting TLS...", "TLS_ERROR: The server certificate failed the check: "}},
        {"off", true, TlsMode::Off, Ca::Right, true, false, 0,
         {"AUTH REQUEST", "WARNING The relay password is sent without encryption (TLS is Off)"}},
        {"no-starttls", false, TlsMode::Opportunistic, Ca::Right, true, false, 0,
         {"AUTH REQUEST", "WARNING The relay password is sent without encryption (the server "
                          "does not offer STARTTLS)"}},
        {"no-starttls-required", false, TlsMode::Required, Ca::Right, false, false, 1,
         {"TLS_ERROR: The server does not offer STARTTLS and TLS is required; the session ends "
          "without sending anything"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(QLatin1String(c.name), c.serverTls);
        ASSERT_NE(server->port(), 0) << server->why().toStdString();
        SMTPClient client(ctx);  // the AUTH offer is remembered for the life of a client
        configure(client, server->port(), c.mode,
                  c.ca == Ca::System  ? QString()
                  : c.ca == Ca::Right ? pki.caFile()
                                      : pki.otherCaFile());
        log.lines.clear();
        const bool quit = client.Send();
        const QStringList lines = statusLines();
        const QStringList head = {"Connecting to 127.0.0.1...", "Connected to 127.0.0.1",
                                  "Handshaking..."};
        ASSERT_GE(lines.size(), head.size() + c.between.size()) << lines.join('|').toStdString();
        EXPECT_EQ(lines.mid(0, 3), head);
        for (qsizetype i = 0; i < c.between.size(); ++i) {
            const QString& got = lines.at(3 + i);
            if (c.between.at(i).endsWith(QLatin1String(": ")))
                EXPECT_TRUE(got.startsWith(c.between.at(i))) << got.toStdString();
            else
                EXPECT_EQ(got, c.between.at(i));
        }
        EXPECT_EQ(lines.count(QStringLiteral("AUTH REQUEST")), c.delivered ? 1 : 0);
        EXPECT_LE(lines.filter(QStringLiteral("without encryption")).size(), 1);
        if (c.delivered) {
            EXPECT_TRUE(quit);
            EXPECT_EQ(
                lines.mid(lines.size() - 4),
                (QStringList{"Sending (<ops@example.test>)...", "Message sent (<ops@example.test>)",
                             "Disconnecting...", "Disconnected"}));
            const QJsonObject meta = stored(1);
            EXPECT_EQ(meta.value("login").toString(), "relay-user");
            EXPECT_EQ(meta.value("tls").toBool(), c.overTls);
            EXPECT_EQ(authLog(), c.overTls ? "LOGIN tls=True\n" : "LOGIN tls=False\n");
        } else {
            // Each session ends at the TLS failure: no password, no message, nothing more said.
            // A failed handshake closed the connection, so the one attempt connects once more.
            EXPECT_FALSE(quit);
            const qsizetype block = head.size() + c.between.size();
            EXPECT_EQ(lines.size(), c.failedSessions * block) << lines.join('|').toStdString();
            for (qsizetype at = block; at + block <= lines.size(); at += block)
                EXPECT_EQ(lines.mid(at, block), lines.mid(0, block));
            EXPECT_TRUE(lines.last().endsWith(
                QLatin1String("; the session ends without sending anything")));
            EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/auth.log")));
            EXPECT_FALSE(QFileInfo::exists(spool + QStringLiteral("/1.json")));
        }
        for (const QString& line : log.lines)
            EXPECT_FALSE(line.contains(QLatin1String("Relay pass"))) << line.toStdString();
    }
}

// A CA file that holds no certificate is named in the status line: a required check fails at
// once, an opportunistic session goes on and says why the certificate was not verified.
TEST_F(SmtpTlsTest, AnUnreadableCaFileIsNamed) {
    const QString bogus = t.path(QStringLiteral("bogus.pem"));
    test::writeFile(bogus, "not a certificate\n");
    auto server = startServer(QStringLiteral("bogus"), true);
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
        EXPECT_EQ(statusLines().filter(named).size(), 1) << statusLines().join('|').toStdString();
    }
    EXPECT_EQ(authLog(), "LOGIN tls=True\n");
}

// Port 465 speaks TLS from the first byte; shown in a network namespace of the test's own, where
// the port is surely free.
TEST_F(SmtpTlsTest, Port465UsesImplicitTls) {
    test::NetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.why().toStdString();
    auto server = startServer(
        QStringLiteral("implicit"), true,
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
