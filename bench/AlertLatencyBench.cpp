// How long an alert takes from the end of a poll cycle (SendAlertMail called) to the server's
// "250" after the final dot, against a real SMTP server on loopback with AUTH LOGIN and two
// recipients in one session: once in the clear, once over STARTTLS with the certificate checked
// against a CA made for the run. The target: the first mail at the server within 1.2 s.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "core/AgentContext.h"
#include "core/PollCycle.h"
#include "mail/MailSubsystem.h"
#include "mail/SmtpServerProcess.h"
#include "mail/TestCertificates.h"
#include "platform/LinuxEnv.h"

using namespace torvalen;

namespace {

// Notes when each status line is reported, in milliseconds since `start`.
class TimedLog : public core::StatusLog {
public:
    void LogStatus(const QString& text) override { lines.append({timer.nsecsElapsed(), text}); }
    qint64 at(const QString& text, int occurrence = 1) const {
        for (const auto& l : lines) {
            if (l.second == text && --occurrence == 0) return l.first;
        }
        return -1;
    }
    QElapsedTimer timer;
    QList<QPair<qint64, QString>> lines;
};

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

constexpr double kTargetMs = 1200;

// Five alerts through `server` with the client's TLS mode `tls`; false when one was not
// delivered.
bool measure(QTextStream& out, const QString& title, platform::LinuxEnv& env,
             const test::SmtpServerProcess& server, mail::SMTPClient::TlsMode tls,
             const QString& caFile, bool* met) {
    core::AgentContext ctx(env);
    mail::MailSubsystem mail(ctx);
    TimedLog log;
    ctx.statusLog = &log;
    mail::SMTPClient& c = mail.client();
    c.setMailEnabled(true);
    c.MailServer = QStringLiteral("127.0.0.1");
    c.SMTPPort = static_cast<qint16>(server.port());
    c.TimeOut = 30;
    c.Retries = 3;
    c.Priority = 3;
    c.FromAddress = QStringLiteral("agent@example.test");
    c.ToAddress = QStringLiteral("ops@example.test;oncall@example.test");
    c.RelayUser = QStringLiteral("relay-user");
    c.RelayPassword = QStringLiteral("relay-pass");
    c.Tls = tls;
    c.CAFile = caFile;
    ctx.config.PollInterval = 300;
    ctx.config.WebPort = 8080;

    const int runs = 5;
    QList<double> first, second, total, pause;
    for (int i = 0; i < runs; ++i) {
        ctx.poll.AlertText.clear();
        core::AddAlertLine(ctx, QStringLiteral("/srv/data (Data volume)"));
        log.lines.clear();
        log.timer.start();  // the end of the poll cycle
        ctx.alertMail->SendAlertMail();
        const qint64 end = log.timer.nsecsElapsed();
        const qint64 sent1 = log.at(QStringLiteral("SMTP:Message sent (<ops@example.test>)"));
        const qint64 sent2 = log.at(QStringLiteral("SMTP:Message sent (<oncall@example.test>)"));
        // Required: a session that was not encrypted, and verified, sent nothing.
        bool overTls = tls == mail::SMTPClient::TlsMode::Off;
        for (const auto& l : std::as_const(log.lines))
            overTls = overTls || l.second.startsWith(QLatin1String("SMTP:TLS established"));
        if (sent1 < 0 || sent2 < 0 || !overTls) {
            out << "alert latency (" << title << "): delivery failed:\n";
            for (const auto& l : log.lines)
                out << "  " << l.second << "\n";
            return false;
        }
        first << ms(sent1);
        second << ms(sent2);
        total << ms(end);
        pause << ms(log.at(QStringLiteral("SMTP:AUTH REQUEST")) -
                    log.at(QStringLiteral("SMTP:Handshaking...")));
    }
    auto report = [&](const char* what, QList<double> v) {
        std::sort(v.begin(), v.end());
        out << QString::asprintf("  %-46s median %7.1f ms  (min %7.1f, max %7.1f)\n", what,
                                 v[v.size() / 2], v.front(), v.back());
    };
    out << "alert latency over " << runs << " alerts, local SMTP server, AUTH LOGIN, " << title
        << ":\n";
    report("end of poll cycle -> 250 after the final dot, 1st", first);
    report("end of poll cycle -> 250 after the final dot, 2nd", second);
    report("end of poll cycle -> session closed (QUIT)", total);
    report(tls == mail::SMTPClient::TlsMode::Off ? "of which EHLO sent -> AUTH (one-second pause)"
                                                 : "of which EHLO sent -> AUTH (pause, STARTTLS)",
           pause);
    const double worst = *std::max_element(first.cbegin(), first.cend());
    *met = *met && worst <= kTargetMs;
    out << QString::asprintf("  1st mail at the server within %.0f ms of the cycle's end: %s\n",
                             kTargetMs, worst <= kTargetMs ? "yes" : "NO");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    if (!test::SmtpServerProcess::available()) {
        out << "alert latency: skipped (Debian's python3 with aiosmtpd is not installed)\n";
        return 0;
    }
    QTemporaryDir dir;
    platform::LinuxEnv env(dir.path());
    // The EHLO domain comes from a fixed name: a benchmark asks no resolver.
    env.setMachineSources({[] { return QStringLiteral("agent.bench.test"); }, QString()});
    QDir(dir.path()).mkpath(QStringLiteral("plain"));
    QDir(dir.path()).mkpath(QStringLiteral("tls"));
    QDir(dir.path()).mkpath(QStringLiteral("pki"));
    const QString script = QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py");
    bool met = true;
    {
        test::SmtpServerProcess server(script, dir.path() + QStringLiteral("/plain"),
                                       QStringLiteral("relay-user"), QStringLiteral("relay-pass"));
        if (server.port() == 0) {
            out << "alert latency: " << server.why() << "\n";
            return 1;
        }
        if (!measure(out, QStringLiteral("no TLS"), env, server, mail::SMTPClient::TlsMode::Off,
                     QString(), &met))
            return 1;
    }
    test::TestCertificates pki(dir.path() + QStringLiteral("/pki"));
    if (!pki.ok()) {
        out << "alert latency over TLS: skipped (" << pki.why() << ")\n";
        return met ? 0 : 1;
    }
    test::SmtpServerProcess server(
        script, dir.path() + QStringLiteral("/tls"), QStringLiteral("relay-user"),
        QStringLiteral("relay-pass"),
        {QStringLiteral("--tls"), pki.serverCertificate(), pki.serverKey()});
    if (server.port() == 0) {
        out << "alert latency: " << server.why() << "\n";
        return 1;
    }
    if (!measure(out, QStringLiteral("STARTTLS, certificate checked"), env, server,
                 mail::SMTPClient::TlsMode::Required, pki.caFile(), &met))
        return 1;
    return met ? 0 : 1;
}
