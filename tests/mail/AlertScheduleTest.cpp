#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include "SmtpServerProcess.h"
#include "TestCertificates.h"
#include "core/AgentContext.h"
#include "core/PollCycle.h"
#include "mail/AlertSchedule.h"
#include "mail/MailSubsystem.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

constexpr quint64 kMB = 1048576;

// A clock whose time the test moves on by hand, and whose sleeps really wait, five times
// faster, so that the mail session's waits keep their proportions.
class ManualClock : public platform::Clock {
public:
    QDateTime now() override { return start.addSecs(minutes * 60); }
    void sleepMs(int ms) override { QThread::usleep(static_cast<unsigned long>(ms) * 200); }
    int utcOffsetMinutes() override { return 0; }
    bool daylightInEffect() override { return false; }

    QDateTime start{QDate(2026, 12, 12), QTime(20, 0), Qt::UTC};
    int minutes = 0;
};

// The agent as the service runs it: its context and the mail subsystem. A restart is a new one
// on the same hive and list file.
struct Agent {
    explicit Agent(platform::Env& env) : ctx(env), mail(ctx) {
        ctx.IsInteractive = false;
        ctx.statusLog = &log;
        mail.alert().setLocale(QLocale::c());
    }
    // The lines that are not the mail session's.
    QStringList otherLines() const {
        QStringList out;
        for (const QString& line : log.lines) {
            if (!line.startsWith(QLatin1String("SMTP:"))) out << line;
        }
        return out;
    }
    test::CaptureLog log;
    core::AgentContext ctx;
    MailSubsystem mail;
};

// Poll cycles over real tmpfs volumes whose alerts go to a real SMTP server.
class AlertScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::SmtpServerProcess::available())
            GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
        for (auto* v : {&a, &b}) {
            if (!v->ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
        }
        t.env().setClock(&clock);
        spool = t.path(QStringLiteral("spool"));
        ASSERT_TRUE(QDir().mkpath(spool));
        QStringList options;
        if (overTls) {
            const QString folder = t.path(QStringLiteral("pki"));
            ASSERT_TRUE(QDir().mkpath(folder));
            pki = std::make_unique<test::TestCertificates>(folder);
            if (!pki->ok()) GTEST_SKIP() << pki->why().toStdString();
            options << QStringLiteral("--tls") << pki->serverCertificate() << pki->serverKey();
        }
        server = std::make_unique<test::SmtpServerProcess>(
            QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
            QStringLiteral("relay-user"), QStringLiteral("Relay pass 7"), options);
        ASSERT_NE(server->port(), 0) << server->why().toStdString();
        // Each volume is in alert at 8 MB free or less.
        test::writeFile(
            t.path(QStringLiteral("Torvalen.unc")),
            ("\"" + a.path() + "{CR}Volume A{CR}8\"\r\n\"" + b.path() + "{CR}{CR}8\"\r\n")
                .toUtf8());
    }

    // Saves the mail settings through the dialog's controls, as the setup program does.
    void saveMailSettings(Agent& agent, int reminderMinutes, bool recoveryNotice,
                          const QString& to = QStringLiteral("ops@example.test")) {
        SMTPSettingsModel& form = agent.mail.client().form();
        form.ensureCreated();
        form.setChkEnableSMTP(1);
        form.txtMailServer = QStringLiteral("127.0.0.1");
        form.txtSMTPPort = QString::number(server->port());
        form.txtFROMAddress = QStringLiteral("agent@example.test");
        form.txtTOAddress = to;
        form.txtTimeOut = QStringLiteral("10");
        form.txtRelayUser = QStringLiteral("relay-user");
        form.txtRelayPassword = QStringLiteral("Relay pass 7");
        form.txtReminderMinutes = QString::number(reminderMinutes);
        form.chkRecoveryNotice = recoveryNotice ? 1 : 0;
        if (pki) {
            form.cmbTLSIndex = int(form.cmbTLS().indexOf(QStringLiteral("Required")));
            form.txtCAFile = pki->caFile();
        } else {
            // A server without TLS takes the password only in a session with TLS Off.
            form.cmbTLSIndex = int(form.cmbTLS().indexOf(QStringLiteral("Off")));
        }
        agent.mail.client().SMTPSettingsSave();
    }

    // Runs one poll cycle `minutes` after the start and returns the mails it sent (their
    // message data as the server stored them).
    QStringList cycleAt(Agent& agent, int minutes) {
        clock.minutes = minutes;
        agent.ctx.pollCycle.PollAll();
        QStringList mails;
        for (;; ++stored) {
            QFile f(spool + QLatin1Char('/') + QString::number(stored + 1) +
                    QStringLiteral(".eml"));
            if (!f.open(QIODevice::ReadOnly)) break;
            mails << QString::fromUtf8(f.readAll());
        }
        return mails;
    }

    static bool lists(const QString& mail, const QString& line) {
        return mail.contains(QStringLiteral("\r\n     ") + line + QStringLiteral("\r\n"));
    }
    // Whether every mail the server stored came over TLS.
    bool allOverTls() const {
        for (int n = 1; n <= stored; ++n) {
            const QByteArray meta = test::readFile(spool + QLatin1Char('/') + QString::number(n) +
                                                   QStringLiteral(".json"));
            if (!meta.contains("\"tls\": true")) return false;
        }
        return stored > 0;
    }
    QByteArray hive() const { return test::readFile(t.path(QStringLiteral("hklm.reg"))); }
    QString stateFile() const { return t.path(QLatin1String(AlertSchedule::kFileName)); }
    QByteArray state() const { return test::readFile(stateFile()); }

    test::TestEnv t;
    ManualClock clock;
    test::TmpfsVolume a{16 * kMB};
    test::TmpfsVolume b{16 * kMB};
    QString spool;
    bool overTls = false;  // the server offers STARTTLS and the agent requires it
    std::unique_ptr<test::TestCertificates> pki;
    std::unique_ptr<test::SmtpServerProcess> server;
    int stored = 0;  // messages the server has stored and the test has seen
};

// The same, with every mail over TLS, its certificate checked against the test's own CA.
class AlertScheduleOverTlsTest : public AlertScheduleTest {
protected:
    AlertScheduleOverTlsTest() { overTls = true; }
};

TEST_F(AlertScheduleTest, RemindersWaitTheIntervalChangesSendAtOnceAndRecoveryIsNoticedOnce) {
    const QString alertA = a.path() + QStringLiteral(" (Volume A) .............<<<Alert Level>>>");
    const QString alertB = b.path() + QStringLiteral(" .............<<<Alert Level>>>");
    auto agent = std::make_unique<Agent>(t.env());
    saveMailSettings(*agent, 10, true);

    EXPECT_TRUE(cycleAt(*agent, 0).isEmpty());  // nothing in alert
    ASSERT_TRUE(a.fill(QStringLiteral("f"), 10 * kMB));

    // A enters alert: mailed at once, then held back while the set stays the same.
    QStringList mails = cycleAt(*agent, 1);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], alertA));
    EXPECT_FALSE(lists(mails[0], alertB));
    EXPECT_TRUE(mails[0].contains("This message will be sent approximately every 10.00 minute(s)"));
    EXPECT_TRUE(cycleAt(*agent, 2).isEmpty());
    EXPECT_TRUE(cycleAt(*agent, 5).isEmpty());

    // B joins: the changed set is mailed at once.
    ASSERT_TRUE(b.fill(QStringLiteral("f"), 10 * kMB));
    mails = cycleAt(*agent, 6);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], alertA));
    EXPECT_TRUE(lists(mails[0], alertB));

    // A restart in the middle of the alert keeps the schedule: nothing before ten minutes have
    // passed since the last mail, the reminder once they have.
    agent = std::make_unique<Agent>(t.env());
    EXPECT_EQ(agent->mail.alert().schedule().inAlertSince(a.path()),
              clock.start.addSecs(60).toMSecsSinceEpoch());
    EXPECT_TRUE(cycleAt(*agent, 8).isEmpty());
    EXPECT_TRUE(cycleAt(*agent, 15).isEmpty());
    mails = cycleAt(*agent, 16);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], alertA) && lists(mails[0], alertB));

    // A recovers: the smaller set is mailed at once, and A gets its one recovery notice.
    ASSERT_TRUE(QFile::remove(a.path() + QStringLiteral("/f")));
    mails = cycleAt(*agent, 17);
    ASSERT_EQ(mails.size(), 2);
    EXPECT_TRUE(lists(mails[0], alertB));
    EXPECT_FALSE(mails[0].contains(a.path()));
    EXPECT_TRUE(mails[1].contains("Subject: Torvalen: resources no longer in alert\r\n"));
    EXPECT_TRUE(
        lists(mails[1], a.path() + QStringLiteral(" (Volume A) .............<<<Recovered>>>")));
    EXPECT_FALSE(mails[1].contains(b.path()));
    EXPECT_TRUE(cycleAt(*agent, 18).isEmpty());

    // B recovers while the agent is down: the restarted agent still sends its notice, once.
    agent.reset();
    ASSERT_TRUE(QFile::remove(b.path() + QStringLiteral("/f")));
    agent = std::make_unique<Agent>(t.env());
    mails = cycleAt(*agent, 40);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], b.path() + QStringLiteral(" .............<<<Recovered>>>")));
    EXPECT_TRUE(cycleAt(*agent, 41).isEmpty());
    EXPECT_TRUE(QFileInfo(stateFile()).isFile());
    EXPECT_EQ(state(), "");
}

// The alert state lives in its own file of the state folder: cycles in alert never rewrite the
// settings hive. A state an earlier version kept in the hive is taken over once, schedule and
// all, and removed from the hive. A save that fails is logged once and once more when it works.
TEST_F(AlertScheduleTest, TheAlertStateHasItsOwnFileAndTheHiveIsWrittenOnlyBySaves) {
    auto agent = std::make_unique<Agent>(t.env());
    saveMailSettings(*agent, 10, true);
    const QByteArray settings = hive();
    ASSERT_FALSE(settings.isEmpty());
    ASSERT_TRUE(a.fill(QStringLiteral("f"), 10 * kMB));
    EXPECT_EQ(cycleAt(*agent, 1).size(), 1);
    EXPECT_TRUE(cycleAt(*agent, 2).isEmpty());
    EXPECT_EQ(cycleAt(*agent, 11).size(), 1);
    EXPECT_EQ(hive(), settings);
    EXPECT_TRUE(state().contains(a.path().toUtf8())) << state().toStdString();
    EXPECT_TRUE(agent->otherLines().isEmpty()) << agent->otherLines().join('|').toStdString();

    // The state as an earlier version kept it: in the hive, no file.
    const QString kept = QString::fromUtf8(state());
    agent->ctx.settings.SettingWrite(QLatin1String(AlertSchedule::kSection),
                                     QLatin1String(AlertSchedule::kKey), kept);
    agent.reset();
    ASSERT_TRUE(QFile::remove(stateFile()));
    agent = std::make_unique<Agent>(t.env());
    EXPECT_TRUE(cycleAt(*agent, 12).isEmpty());  // the last mail at minute 11 still counts
    EXPECT_FALSE(hive().contains("AlertState")) << hive().toStdString();
    EXPECT_EQ(agent->otherLines(),
              QStringList{"The alert state was moved from the settings hive to " + stateFile()});
    EXPECT_TRUE(state().contains(a.path().toUtf8()));
    const QByteArray settingsAfter = hive();
    EXPECT_EQ(cycleAt(*agent, 21).size(), 1);

    // The state cannot be saved (a folder stands where the file goes, refused as no regular
    // file): said once, the schedule carries on in memory, and saving again is said once.
    ASSERT_TRUE(QFile::remove(stateFile()));
    ASSERT_TRUE(QDir().mkpath(stateFile() + QStringLiteral("/in-the-way")));
    agent->log.lines.clear();
    EXPECT_TRUE(cycleAt(*agent, 22).isEmpty());
    EXPECT_TRUE(cycleAt(*agent, 23).isEmpty());
    EXPECT_EQ(cycleAt(*agent, 31).size(), 1);
    QStringList other = agent->otherLines();
    ASSERT_EQ(other.size(), 1) << other.join('|').toStdString();
    EXPECT_TRUE(other[0].startsWith("WARNING " + stateFile() + " was refused: it is a folder. "))
        << other[0].toStdString();
    ASSERT_TRUE(QDir(stateFile()).removeRecursively());
    EXPECT_TRUE(cycleAt(*agent, 32).isEmpty());
    other = agent->otherLines();
    EXPECT_EQ(other.mid(1), QStringList{"The alert state is saved again to " + stateFile()});
    EXPECT_TRUE(state().contains(a.path().toUtf8()));
    EXPECT_EQ(hive(), settingsAfter);
}

// A recipient the server rejects does not make the mail count as failed: the schedule holds
// the reminder back for the good recipient, the recovery notice goes out once, and the metrics'
// last mail is a success.
TEST_F(AlertScheduleTest, ARejectedRecipientDoesNotRepeatTheMailToTheOthers) {
    Agent agent(t.env());
    saveMailSettings(agent, 10, true, QStringLiteral("ops@example.test;nobody@example.test"));
    ASSERT_TRUE(a.fill(QStringLiteral("f"), 10 * kMB));
    EXPECT_EQ(cycleAt(agent, 1).size(), 1);
    EXPECT_TRUE(agent.ctx.lastCycle.alertMailOk);
    EXPECT_TRUE(cycleAt(agent, 2).isEmpty());
    EXPECT_TRUE(cycleAt(agent, 3).isEmpty());
    EXPECT_EQ(agent.log.lines.count("SMTP:WARNING The server rejected the recipient "
                                    "<nobody@example.test>; it does not get this mail"),
              1);
    ASSERT_TRUE(QFile::remove(a.path() + QStringLiteral("/f")));
    const QStringList notice = cycleAt(agent, 4);
    ASSERT_EQ(notice.size(), 1);
    EXPECT_TRUE(notice[0].contains("Subject: Torvalen: resources no longer in alert\r\n"));
    EXPECT_TRUE(cycleAt(agent, 5).isEmpty());
}

// A resource taken off the list while others stay in alert: no recovery notice for it, no early
// mail for its going; the next reminder, when due, lists the ones that remain. Put back while
// still in alert, it counts as entering alert again. Without a reminder interval the next
// cycle's mail simply lists the ones that remain.
TEST_F(AlertScheduleOverTlsTest, AResourceRemovedWhileOthersStayInAlert) {
    const QString listA =
        QStringLiteral("\"") + a.path() + QStringLiteral("{CR}Volume A{CR}8\"\r\n");
    const QString listB = QStringLiteral("\"") + b.path() + QStringLiteral("{CR}{CR}8\"\r\n");
    const QString alertA = a.path() + QStringLiteral(" (Volume A) .............<<<Alert Level>>>");
    const QString alertB = b.path() + QStringLiteral(" .............<<<Alert Level>>>");
    Agent agent(t.env());
    saveMailSettings(agent, 10, true);
    ASSERT_TRUE(a.fill(QStringLiteral("f"), 10 * kMB));
    ASSERT_TRUE(b.fill(QStringLiteral("f"), 10 * kMB));
    QStringList mails = cycleAt(agent, 1);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(mails[0].contains(a.path()) && mails[0].contains(b.path()));
    test::writeFile(t.path(QStringLiteral("Torvalen.unc")), listB.toUtf8());
    EXPECT_TRUE(cycleAt(agent, 2).isEmpty());
    EXPECT_TRUE(cycleAt(agent, 10).isEmpty());
    mails = cycleAt(agent, 11);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], b.path() + QStringLiteral(" .............<<<Alert Level>>>")));
    EXPECT_FALSE(mails[0].contains(a.path()));
    // The remaining one recovers: its notice, and nothing for the removed one.
    ASSERT_TRUE(QFile::remove(b.path() + QStringLiteral("/f")));
    mails = cycleAt(agent, 12);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], b.path() + QStringLiteral(" .............<<<Recovered>>>")));
    EXPECT_FALSE(mails[0].contains(a.path()));

    // A, full all along, back on the list: mailed at once, then held back again.
    test::writeFile(t.path(QStringLiteral("Torvalen.unc")), (listA + listB).toUtf8());
    mails = cycleAt(agent, 13);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], alertA));
    EXPECT_FALSE(mails[0].contains(b.path()));
    EXPECT_TRUE(cycleAt(agent, 14).isEmpty());

    // Without a reminder interval: a mail every cycle, and after A's removal it lists B alone.
    saveMailSettings(agent, 0, true);
    ASSERT_TRUE(b.fill(QStringLiteral("f"), 10 * kMB));
    mails = cycleAt(agent, 15);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(lists(mails[0], alertA) && lists(mails[0], alertB));
    test::writeFile(t.path(QStringLiteral("Torvalen.unc")), listB.toUtf8());
    for (int minute : {16, 17}) {
        mails = cycleAt(agent, minute);
        ASSERT_EQ(mails.size(), 1) << minute;
        EXPECT_TRUE(lists(mails[0], alertB)) << minute;
        EXPECT_FALSE(mails[0].contains(a.path())) << minute;
    }
    EXPECT_TRUE(allOverTls());
}

// The defaults keep the classic behaviour: an alert mail every cycle, no recovery notice.
TEST_F(AlertScheduleTest, TheDefaultsMailEveryCycleAndNoticeNoRecovery) {
    Agent agent(t.env());
    saveMailSettings(agent, 0, false);
    ASSERT_TRUE(a.fill(QStringLiteral("f"), 10 * kMB));
    for (int minute = 0; minute < 3; ++minute) {
        const QStringList mails = cycleAt(agent, minute);
        ASSERT_EQ(mails.size(), 1) << minute;
        EXPECT_TRUE(
            mails[0].contains("This message will be sent approximately every .50 minute(s)"));
    }
    ASSERT_TRUE(QFile::remove(a.path() + QStringLiteral("/f")));
    EXPECT_TRUE(cycleAt(agent, 3).isEmpty());
    EXPECT_TRUE(cycleAt(agent, 4).isEmpty());
}

}  // namespace

namespace {

core::ResourceReading reading(const char* path, bool inAlert, const char* description = "") {
    core::ResourceReading r;
    r.unc = QLatin1String(path);
    r.description = QLatin1String(description);
    r.inAlert = inAlert;
    return r;
}

// The planning rules on their own, over the files of a test folder. The state starts as an
// earlier version left it in the hive, unreadable.
TEST(AlertSchedulePlan, FailedMailsRetryAndOnlyMeasuredRecoveriesAreNoticed) {
    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx(t.env());
    ctx.statusLog = &log;
    ctx.settings.SettingWrite(QLatin1String(AlertSchedule::kSection),
                              QLatin1String(AlertSchedule::kKey), QStringLiteral("{not json"));
    AlertSchedule s(ctx);
    constexpr qint64 kMinute = 60000;
    const QList<core::ResourceReading> aAlert = {reading("/a", true, "A"), reading("/b", false)};

    // An unreadable state counts as none and is kept aside. A mail that did not go out is due
    // again next cycle.
    EXPECT_TRUE(s.plan(aAlert, kMinute / 2, 10, true).alertMailDue);
    EXPECT_EQ(test::readFile(s.filePath() + QStringLiteral(".corrupt")), "{not json");
    EXPECT_EQ(log.lines,
              (QStringList{"The alert state was moved from the settings hive to " + s.filePath(),
                           "WARNING The alert state file " + s.filePath() +
                               " cannot be read; it is kept as " + s.filePath() +
                               ".corrupt. The alert state starts afresh (at worst one early "
                               "alert mail)."}));
    EXPECT_EQ(ctx.settings.SettingRead(QLatin1String(AlertSchedule::kSection),
                                       QLatin1String(AlertSchedule::kKey)),
              "");
    EXPECT_TRUE(s.plan(aAlert, kMinute, 10, true).alertMailDue);
    s.alertMailSent(kMinute);
    EXPECT_FALSE(s.plan(aAlert, 2 * kMinute, 10, true).alertMailDue);
    EXPECT_TRUE(s.plan(aAlert, 11 * kMinute, 10, true).alertMailDue);
    s.alertMailSent(11 * kMinute);
    // A clock set back never holds the mail back for longer.
    EXPECT_TRUE(s.plan(aAlert, 5 * kMinute, 10, true).alertMailDue);
    EXPECT_EQ(s.inAlertSince(QStringLiteral("/a")), kMinute / 2);
    EXPECT_EQ(s.inAlertSince(QStringLiteral("/b")), 0);

    // A recovery waits for its notice until one is sent; entering alert again drops it.
    const QList<core::ResourceReading> allFine = {reading("/a", false, "A"), reading("/b", false)};
    EXPECT_EQ(s.plan(allFine, 20 * kMinute, 10, true).recovered, QStringList{"/a (A)"});
    EXPECT_EQ(s.plan(allFine, 21 * kMinute, 10, true).recovered, QStringList{"/a (A)"});
    EXPECT_TRUE(s.plan(aAlert, 22 * kMinute, 10, true).recovered.isEmpty());
    s.plan(allFine, 23 * kMinute, 10, true);
    s.recoveryNoticeDone();
    EXPECT_TRUE(s.plan(allFine, 24 * kMinute, 10, true).recovered.isEmpty());

    // A resource taken out of the table while in alert is forgotten without a notice, and its
    // going alone makes no mail due; without RecoveryNotice nothing is noticed at all.
    const QList<core::ResourceReading> bothAlert = {reading("/a", true, "A"), reading("/b", true)};
    EXPECT_TRUE(s.plan(bothAlert, 25 * kMinute, 10, true).alertMailDue);
    s.alertMailSent(25 * kMinute);
    const AlertSchedule::Plan removed = s.plan({reading("/b", true)}, 26 * kMinute, 10, true);
    EXPECT_TRUE(removed.recovered.isEmpty());
    EXPECT_FALSE(removed.alertMailDue);
    EXPECT_TRUE(s.plan({reading("/b", true)}, 35 * kMinute, 10, true).alertMailDue);
    EXPECT_TRUE(s.plan({reading("/b", false)}, 36 * kMinute, 10, false).recovered.isEmpty());
    s.plan(aAlert, 27 * kMinute, 10, false);
    const AlertSchedule::Plan quiet = s.plan(allFine, 28 * kMinute, 10, false);
    EXPECT_TRUE(quiet.recovered.isEmpty());
    EXPECT_FALSE(quiet.alertMailDue);
    // Nothing in alert and nothing waiting: the stored state is empty again.
    EXPECT_EQ(test::readFile(s.filePath()), "");
    EXPECT_TRUE(QFileInfo(s.filePath()).isFile());
}

}  // namespace

namespace {

// The stored state is the text Qt's JSON writer makes of it, for paths of every kind (quotes,
// backslashes, control characters, text beyond ASCII, bytes of a name that are not UTF-8), and
// reads back the same.
TEST(AlertSchedulePlan, TheStoredStateIsCompactJsonThatReadsBack) {
    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx(t.env());
    ctx.statusLog = &log;
    const QStringList paths = {
        QStringLiteral("\\\\fs1\\users"),        QStringLiteral("/say \"hi\""),
        QStringLiteral("/ctl\x01\tdir"),         QString::fromUtf16(u"/caf\u00e9 \U0001F600"),
        QString::fromUtf16(u"/raw\xdc80\xdcff"),
    };
    QList<core::ResourceReading> readings;
    for (const QString& path : paths) {
        core::ResourceReading r;
        r.unc = path;
        r.inAlert = true;
        readings << r;
    }
    {
        AlertSchedule s(ctx);
        EXPECT_TRUE(s.plan(readings, 1765634443000, 10, true).alertMailDue);
        s.alertMailSent(1765634450000);
    }
    const QByteArray stored = test::readFile(t.path(QLatin1String(AlertSchedule::kFileName)));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored, &err);
    ASSERT_EQ(err.error, QJsonParseError::NoError) << stored.toStdString();
    EXPECT_EQ(doc.toJson(QJsonDocument::Compact), stored);
    // A new process reads it: the same alert set, mailed already.
    AlertSchedule again(ctx);
    for (const QString& path : paths)
        EXPECT_EQ(again.inAlertSince(path), 1765634443000) << path.toStdString();
    EXPECT_FALSE(again.plan(readings, 1765634460000, 10, true).alertMailDue);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('|').toStdString();
}

}  // namespace
