// Days to full and inodes in a running agent: a real tmpfs filled file by file over poll
// cycles of an injected clock, the forecast seen in /metrics and by the built
// `torvalen --check`, the event log's WARNING and information lines, and the forecast file in
// the state folder; a tmpfs of 100 inodes filled with empty files going into alert on the
// status page, the XML status port and in the mail of a real SMTP server, and out again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "../mail/SmtpServerProcess.h"
#include "core/AgentContext.h"
#include "core/Forecast.h"
#include "mail/MailSubsystem.h"
#include "mail/SMTPClient.h"
#include "platform/SystemClock.h"
#include "servers/StatusServers.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

// The agent's context with its status servers on free ports, the poll timer off: the test runs
// the cycles and moves the clock.
struct Agent {
    Agent() : ctx(t.env()), mail(ctx), servers(ctx) {
        ctx.statusLog = &log;
        webPort = test::freePort();
        netPort = test::freePort();
        metricsPort = test::freePort();
        set("WebPort", webPort);
        set("NetPort", netPort);
        set("MetricsPort", metricsPort);
        set("ForecastHours", 1);
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        servers.WebInit();
        servers.NetInit();
        ctx.pollCycle.setPollTimerEnabled(false);
    }
    void set(const char* key, int value) { ctx.settings.SettingWrite("TORVALEN", key, value); }
    // One poll cycle five minutes after the last.
    void cycle() {
        t.clock.nowValue = t.clock.nowValue.addSecs(300);
        ctx.pollCycle.PollAll();
    }
    QByteArray metrics() {
        return test::fetch(metricsPort, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n").data;
    }
    // Runs the built `torvalen --check` against the XML status port while this thread serves it.
    std::pair<int, QString> check(const QStringList& options) {
        QProcess p;
        p.start(QStringLiteral(TORVALEN_EXECUTABLE),
                QStringList{"--check", "127.0.0.1:" + QString::number(netPort)} + options);
        test::waitFor([&] { return p.state() == QProcess::NotRunning; }, 20000);
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(2000);
            return {-1, QString()};
        }
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed()};
    }
    QStringList lines(const QString& part) const {
        QStringList out;
        for (const QString& l : log.lines)
            if (l.contains(part)) out << l;
        return out;
    }

    test::TestEnv t;
    core::AgentContext ctx;
    test::CaptureLog log;
    mail::MailSubsystem mail;
    servers::StatusServers servers;
    quint16 webPort = 0, netPort = 0, metricsPort = 0;
};

// The value of the first sample of `series` in a metrics page, or -1.
double sample(const QByteArray& page, const QByteArray& series) {
    for (const QByteArray& line : page.split('\n')) {
        if (line.startsWith(series + '{')) return line.mid(line.lastIndexOf(' ') + 1).toDouble();
    }
    return -1;
}

TEST(ForecastAgent, AFillingTmpfsIsForecastInMetricsCheckAndEventLog) {
    test::TmpfsVolume volume(64 * kMB);
    if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    Agent a;
    ASSERT_NE(a.netPort, 0);
    a.ctx.Resources.ResourceAdd(volume.path(), "Data", 1);

    // One megabyte more every five minutes; forecasts reported but not alerted yet.
    int files = 0;
    auto fillOne = [&] { ASSERT_TRUE(volume.fill("f" + QString::number(files++), kMB)); };
    for (int i = 0; i < 2; ++i) {
        fillOne();
        a.cycle();
    }
    EXPECT_LT(sample(a.metrics(), "torvalen_resource_full_seconds"), 0)
        << "no forecast before a quarter of the window";
    for (int i = 0; i < 6; ++i) {
        fillOne();
        a.cycle();
    }
    QByteArray page = a.metrics();
    const double freeBytes = sample(page, "torvalen_resource_free_bytes");
    const double truth = freeBytes / (double(kMB) / 300.0);
    const double full = sample(page, "torvalen_resource_full_seconds");
    EXPECT_NEAR(full, truth, truth * 0.05) << page.toStdString();
    EXPECT_GT(sample(page, "torvalen_resource_inodes"), 0);
    EXPECT_GT(sample(page, "torvalen_resource_inodes_free"), 0);
    // While ForecastAlertDays and InodeAlertPercent are off the document is the design's.
    EXPECT_FALSE(a.ctx.poll.StatusXml.contains("FullSeconds"));
    EXPECT_FALSE(a.ctx.poll.StatusXml.contains("Inodes"));
    EXPECT_TRUE(a.lines("full in").isEmpty());

    // Under one day: one WARNING, the forecast in the document and in the check.
    a.set("ForecastAlertDays", 1);
    fillOne();
    a.cycle();
    fillOne();
    a.cycle();
    const QStringList warnings = a.lines("will be full in");
    ASSERT_EQ(warnings.size(), 1) << a.log.lines.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith("WARNING: resource " + volume.path() +
                                       " (Data) will be "
                                       "full in 0."))
        << warnings[0].toStdString();
    EXPECT_TRUE(a.ctx.poll.StatusXml.contains("<FullSeconds><![CDATA["));

    const auto [warnCode, warnLine] = a.check({"--days-warning", "2", "--days-critical", "0.01"});
    EXPECT_EQ(warnCode, 1) << warnLine.toStdString();
    EXPECT_TRUE(warnLine.startsWith("TORVALEN WARNING - " + volume.path() + " (Data) full in 0."))
        << warnLine.toStdString();
    const QRegularExpression days("'" + QRegularExpression::escape(volume.path()) +
                                  " days to full'=0\\.\\d\\d;2:;0\\.01:;0;");
    EXPECT_TRUE(days.match(warnLine).hasMatch()) << warnLine.toStdString();
    EXPECT_TRUE(warnLine.contains("'" + volume.path() + " inodes free'="))
        << warnLine.toStdString();
    const auto [critCode, critLine] = a.check({"--days-critical", "1"});
    EXPECT_EQ(critCode, 2) << critLine.toStdString();
    const auto [okCode, okLine] = a.check({});
    EXPECT_EQ(okCode, 0) << okLine.toStdString();

    // The estimate lives in the state folder.
    core::ForecastTable saved;
    saved.setWindowHours(1);
    EXPECT_TRUE(saved.load(test::readFile(a.t.env().stateFolder() + "/forecast.state")));
    EXPECT_EQ(saved.size(), 1);

    // Deleting the files is a sudden change: the forecast starts over, with one information
    // line.
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(QFile::remove(volume.path() + "/f" + QString::number(i)));
    a.cycle();
    EXPECT_LT(sample(a.metrics(), "torvalen_resource_full_seconds"), 0);
    EXPECT_EQ(a.lines("is no longer forecast to be full within 1 days").size(), 1);
    EXPECT_EQ(a.lines("will be full in").size(), 1);
}

TEST(ForecastAgent, ABrokenForecastFileIsKeptAsideAndTheForecastsStartAfresh) {
    Agent a;
    const QString file = a.t.env().stateFolder() + "/forecast.state";
    test::writeFile(file, "not a forecast");
    a.ctx.Resources.ResourceAdd(a.t.folder(), "Here", 0);
    a.cycle();
    EXPECT_EQ(test::readFile(file + ".corrupt"), QByteArray("not a forecast"));
    EXPECT_EQ(a.lines("The forecast file").size(), 1);
    core::ForecastTable saved;
    saved.setWindowHours(1);
    EXPECT_TRUE(saved.load(test::readFile(file)));
    EXPECT_EQ(saved.size(), 1);
}

// A tmpfs with room for 100 inodes (needs root).
class InodeVolume {
public:
    InodeVolume() {
        if (::geteuid() != 0 || !dir_.isValid()) return;
        mounted_ = ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs",
                           MS_NOSUID | MS_NODEV, "size=8388608,nr_inodes=100,mode=0755") == 0;
    }
    ~InodeVolume() {
        if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

TEST(InodeAlert, ATmpfsOutOfInodesIsInAlertOnThePageThePortAndInTheMailUntilFilesGo) {
    InodeVolume volume;
    if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (!test::SmtpServerProcess::available())
        GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
    Agent a;
    platform::SystemClock realTime;  // the mail session really waits
    a.t.env().setClock(&realTime);
    const QString spool = a.t.path("spool");
    ASSERT_TRUE(QDir().mkpath(spool));
    test::SmtpServerProcess server(QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
                                   "relay-user", "Relay-pass-7");
    ASSERT_NE(server.port(), 0) << server.why().toStdString();
    mail::SMTPSettingsModel& form = a.mail.client().form();
    form.ensureCreated();
    form.setChkEnableSMTP(1);
    form.txtMailServer = "127.0.0.1";
    form.txtSMTPPort = QString::number(server.port());
    form.txtFROMAddress = "agent@example.test";
    form.txtTOAddress = "ops@example.test";
    form.txtTimeOut = "10";
    form.setChkUseAuth(1);
    form.txtRelayUser = "relay-user";
    form.txtRelayPassword = "Relay-pass-7";
    form.cmbTLSIndex = int(form.cmbTLS().indexOf("Off"));  // the server offers no TLS
    a.mail.client().SMTPSettingsSave();
    form.destroy();
    a.set("InodeAlertPercent", 10);
    a.ctx.Resources.ResourceAdd(volume.path(), "Files", 0);

    auto row = [&] {
        const QByteArray page = test::fetch(a.webPort, "GET / HTTP/1.0\r\n\r\n").data;
        const qsizetype at = page.indexOf("<TR><TD>", page.indexOf("<TABLE"));
        const qsizetype rowStart = page.indexOf("<TR><TD>", at + 1);
        return page.mid(rowStart, page.indexOf("</TR>", rowStart) - rowStart);
    };
    a.ctx.pollCycle.PollAll();
    EXPECT_FALSE(row().contains("COLOR=FF0000")) << row().toStdString();
    EXPECT_FALSE(test::fetch(a.netPort).refused);
    EXPECT_FALSE(a.ctx.poll.StatusXml.contains("<status><![CDATA[0]]>"));
    EXPECT_TRUE(a.ctx.poll.StatusXml.contains("<Inodes><![CDATA[100]]></Inodes>"))
        << a.ctx.poll.StatusXml.toStdString();

    // The root folder holds one inode; 95 empty files leave 4 of 100 free.
    for (int i = 0; i < 95; ++i) {
        QFile f(volume.path() + "/e" + QString::number(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << i;
    }
    a.ctx.pollCycle.PollAll();
    EXPECT_TRUE(a.ctx.poll.StatusXml.contains("<status><![CDATA[0]]> </status>\r\n"));
    EXPECT_TRUE(a.ctx.poll.StatusXml.contains("<InodesFree><![CDATA[4]]></InodesFree>"));
    EXPECT_TRUE(test::fetch(a.netPort).refused) << "the port closes while a resource is in alert";
    EXPECT_TRUE(
        row().startsWith("<TR><TD><BOLD><FONT SIZE=5 COLOR=FF0000>" + volume.path().toUtf8()))
        << row().toStdString();
    EXPECT_EQ(a.ctx.lastCycle.resources.value(0).inAlert, true);
    const QByteArray message = test::readFile(spool + "/1.eml");
    EXPECT_TRUE(message.contains("\r\n     " + volume.path().toUtf8() +
                                 " (Files) .............<<<Inode Alert Level>>>\r\n"))
        << message.toStdString();

    for (int i = 0; i < 95; ++i)
        ASSERT_TRUE(QFile::remove(volume.path() + "/e" + QString::number(i)));
    a.ctx.pollCycle.PollAll();
    EXPECT_FALSE(a.ctx.poll.StatusXml.contains("<status><![CDATA[0]]>"));
    EXPECT_FALSE(row().contains("COLOR=FF0000")) << row().toStdString();
    const test::FetchResult reopened = test::fetch(a.netPort);
    EXPECT_FALSE(reopened.refused);
    EXPECT_EQ(reopened.data, "IBOKRUOK2") << "the port opens again after the alert";
    EXPECT_FALSE(QFile::exists(spool + "/2.eml")) << "no further alert mail";
}

}  // namespace
