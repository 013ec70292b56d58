/*
 * Exercises the mail settings path. Text stored under the SMTP section is read by
 * SMTPClient::SMTPSettingsLoad into the client's members and mirrored into the SMTPSettingsModel
 * controls. SMTPSettingsSave writes the controls back to the store, or the members when no dialog
 * is open. The fixture builds one AgentContext over a test environment, sends its status log to a
 * capture, and builds MailSubsystem on that context, so the context's ConfigLoad and ConfigSave
 * reach these settings. The tests cover the conversion rules for numbers, booleans and TLS,
 * password scrambling and length limits, the check boxes, and the dialog buttons against a
 * loopback SMTP server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MailTestSupport.h"
#include "core/AgentContext.h"
#include "mail/MailSubsystem.h"
#include "mail/Scramble.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

class MailSettingsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so ctx is built from t's environment and mail
    // from ctx. The status log is redirected afterwards, so every later warning lands in
    // log.lines.
    MailSettingsTest() : ctx(t.env()), mail(ctx) { ctx.statusLog = &log; }
    // Writes raw text that bypasses every load rule, so tests can plant malformed or out-of-range
    // values.
    void store(const char* key, const QString& value) {
        ctx.settings.SettingWrite(QStringLiteral("SMTP"), QLatin1String(key), value);
    }
    QString stored(const char* key) {
        return ctx.settings.SettingRead(QStringLiteral("SMTP"), QLatin1String(key));
    }
    SMTPClient& client() { return mail.client(); }
    SMTPSettingsModel& form() { return mail.client().form(); }

    // Keep this order: the constructor builds ctx from t and mail from ctx, and reordering these
    // members would make it read uninitialised objects.
    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
    MailSubsystem mail;
};

TEST_F(MailSettingsTest, FirstLoadOnAnEmptyStoreGivesTheDefaults) {
    ctx.config.ConfigLoad();  // loads the mail settings through the installed link
    SMTPClient& c = client();
    EXPECT_FALSE(c.mailEnabled());
    EXPECT_FALSE(c.RequiresAuth);
    // All ten text settings start empty on a store that holds nothing.
    for (const QString* s :
         {&c.MailServer, &c.FromName, &c.FromAddress, &c.ToName, &c.ToAddress, &c.RecieptName,
          &c.RecieptAddress, &c.Organization, &c.RelayUser, &c.RelayPassword})
        EXPECT_EQ(*s, "");
    EXPECT_EQ(c.Priority, 3);
    EXPECT_EQ(c.SMTPPort, 25);
    EXPECT_EQ(c.TimeOut, 30);
    EXPECT_EQ(c.Retries, 3);
    // The dialog's controls exist and show the same values.
    ASSERT_TRUE(form().isCreated());
    // The combo index points into the item list, and priority 3 shows as "Normal".
    EXPECT_EQ(form().cmbPriority().at(form().cmbPriorityIndex).text, "Normal");
    EXPECT_EQ(form().txtSMTPPort, "25");
    EXPECT_EQ(form().txtTimeOut, "30");
    EXPECT_EQ(form().txtRetries, "3");
    EXPECT_EQ(form().chkEnableSMTP(), 0);
    // The auth controls follow RequiresAuth, which is false here.
    EXPECT_FALSE(form().authControlsEnabled());
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(MailSettingsTest, StoredTextsConvertWithTheLoadRules) {
    // The rows run in order on one client, so "70000" keeps the 587 that the row before loaded.
    // "0" and "abc" both become 0, which turns into 25. Timeouts round halves to the even
    // neighbour (12.5 gives 12, 13.5 gives 14), and -4 falls back to 30. Priorities 7 and 0 fall
    // back to 3 while 5 is kept, and Retries 0 falls back to 3.
    struct {
        const char* key;
        const char* text;
        int expected;
    } cases[] = {
        {"SMTPPort", "587", 587}, {"SMTPPort", "70000", 587}, {"SMTPPort", "0", 25},
        {"SMTPPort", "abc", 25},  {"TimeOut", "12.5", 12},    {"TimeOut", "13.5", 14},
        {"TimeOut", "-4", 30},    {"Priority", "7", 3},       {"Priority", "0", 3},
        {"Priority", "5", 5},     {"Retries", "9", 9},        {"Retries", "0", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        store(c.key, QLatin1String(c.text));
        client().SMTPSettingsLoad();
        const QString key = QLatin1String(c.key);
        // Picks the member that belongs to the row's key.
        const int got = key == "SMTPPort"   ? client().SMTPPort
                        : key == "TimeOut"  ? client().TimeOut
                        : key == "Priority" ? client().Priority
                                            : client().Retries;
        EXPECT_EQ(got, c.expected);
    }
    // The last Priority row loaded 5, and the combo's item data carries that number.
    EXPECT_EQ(form().cmbPriority().at(form().cmbPriorityIndex).itemData, 5);

    // "70000" on the very first load keeps the initial 0, which the rule turns into 25.
    test::TestEnv fresh;
    core::AgentContext other(fresh.env());
    // A separate client on its own context that has never loaded, so no earlier row affects it.
    SMTPClient first(other);
    other.settings.SettingWrite(QStringLiteral("SMTP"), QStringLiteral("SMTPPort"),
                                QStringLiteral("70000"));
    first.SMTPSettingsLoad();
    EXPECT_EQ(first.SMTPPort, 25);
}

// The TLS, CA file, recovery notice and reminder settings: defaults that keep the plain
// behaviour apart from opportunistic TLS, their load rules, and a round trip through the store.
TEST_F(MailSettingsTest, TlsAndAlertScheduleSettingsLoadAndSave) {
    // Loading an empty store gives the defaults for the newer settings.
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().Tls, SMTPClient::TlsMode::Opportunistic);
    EXPECT_EQ(client().CAFile, "");
    EXPECT_FALSE(client().RecoveryNotice);
    EXPECT_EQ(client().ReminderMinutes, 0);
    EXPECT_EQ(form().cmbTLS().at(form().cmbTLSIndex), "Opportunistic");
    EXPECT_EQ(form().txtReminderMinutes, "0");

    // A word that names no mode is read as Required, the safe reading, and warned about once
    // until the stored text changes; an empty text keeps the mode loaded before.
    const QString warning = QStringLiteral(
        "SMTP:WARNING The mail setting TLS holds the unknown value \"Requried\"; it is read as "
        "Required (the values are Opportunistic, Required and Off)");
    // The rows share one log, so the warning counts add up. "required" matches regardless of case
    // and " OFF " is trimmed. The second "Requried" adds nothing because the stored text is
    // unchanged. After "off", the same word warns again and the count reaches 2. The final ""
    // keeps the Opportunistic loaded by the row before.
    struct {
        const char* tls;
        SMTPClient::TlsMode expected;
        int warnings;  // how many the log holds afterwards
    } modes[] = {{"required", SMTPClient::TlsMode::Required, 0},
                 {" OFF ", SMTPClient::TlsMode::Off, 0},
                 {"Requried", SMTPClient::TlsMode::Required, 1},
                 {"Requried", SMTPClient::TlsMode::Required, 1},
                 {"off", SMTPClient::TlsMode::Off, 1},
                 {"Requried", SMTPClient::TlsMode::Required, 2},
                 {"Opportunistic", SMTPClient::TlsMode::Opportunistic, 2},
                 {"", SMTPClient::TlsMode::Opportunistic, 2}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.tls);
        store("TLS", QLatin1String(m.tls));
        client().SMTPSettingsLoad();
        EXPECT_EQ(client().Tls, m.expected);
        // The total log size equals the warning count, so no other line is written.
        EXPECT_EQ(log.lines.count(warning), m.warnings);
        EXPECT_EQ(log.lines.size(), m.warnings);
    }
    store("TLS", QStringLiteral("Requried"));
    client().SMTPSettingsLoad();
    EXPECT_EQ(form().cmbTLS().at(form().cmbTLSIndex), "Required");
    // A negative reminder ends as 0.
    store("ReminderMinutes", QStringLiteral("-5"));
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().ReminderMinutes, 0);
    store("ReminderMinutes", QStringLiteral("99999"));  // does not fit: kept
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().ReminderMinutes, 0);

    // Index 1 of the TLS combo is the one saved as "Required". "90.5" is saved as "90", rounding
    // the half to the even neighbour as the timeouts do.
    form().cmbTLSIndex = 1;
    form().txtCAFile = QStringLiteral("/etc/ssl/private-ca.pem");
    form().chkRecoveryNotice = 1;
    form().txtReminderMinutes = QStringLiteral("90.5");
    client().SMTPSettingsSave();
    EXPECT_EQ(stored("TLS"), "Required");
    EXPECT_EQ(stored("CAFile"), "/etc/ssl/private-ca.pem");
    EXPECT_EQ(stored("RecoveryNotice"), "True");
    EXPECT_EQ(stored("ReminderMinutes"), "90");
    // Dropping the controls shows that the values below come from the store, not from what was
    // typed.
    form().destroy();
    client().SMTPSettingsLoad();
    EXPECT_EQ(form().cmbTLS().at(form().cmbTLSIndex), "Required");
    EXPECT_EQ(form().txtCAFile, "/etc/ssl/private-ca.pem");
    EXPECT_EQ(form().chkRecoveryNotice, 1);
    EXPECT_EQ(form().txtReminderMinutes, "90");
}

// "1" and "true" both read as true.
TEST_F(MailSettingsTest, BooleansAcceptWordsAndNumbersAndKeepTheirValueOtherwise) {
    store("Enabled", QStringLiteral("1"));
    store("RequiresAuth", QStringLiteral("true"));
    client().SMTPSettingsLoad();
    EXPECT_TRUE(client().mailEnabled());
    EXPECT_TRUE(client().RequiresAuth);
    EXPECT_EQ(form().chkEnableSMTP(), 1);
    EXPECT_TRUE(form().authControlsEnabled());
    // "yes" is neither a known word nor a number, so Enabled keeps its true, while "0" turns
    // RequiresAuth off and disables the auth controls.
    store("Enabled", QStringLiteral("yes"));
    store("RequiresAuth", QStringLiteral("0"));
    client().SMTPSettingsLoad();
    EXPECT_TRUE(client().mailEnabled());
    EXPECT_FALSE(client().RequiresAuth);
    EXPECT_FALSE(form().authControlsEnabled());
}

TEST_F(MailSettingsTest, SaveTakesTheControlsAndStoresWithoutRangesAndThePasswordScrambled) {
    form().ensureCreated();
    form().setChkEnableSMTP(1);
    form().txtMailServer = QStringLiteral("mail.example.org");
    form().txtFROMName = QStringLiteral("Torvalen agent");
    form().txtFROMAddress = QStringLiteral("agent@example.org");
    form().txtTOName = QStringLiteral("Operations");
    form().txtTOAddress = QStringLiteral("ops@example.org;oncall@example.org");
    form().txtRecieptName = QStringLiteral("Ops");
    form().txtRecieptAddress = QStringLiteral("receipts@example.org");
    form().cmbPriorityIndex = 4;  // "Critical"
    form().txtOrganization = QStringLiteral("Example Org");
    // Letters convert to 0, and save stores that 0 unchanged because save applies no range rules.
    form().txtSMTPPort = QStringLiteral("letters");
    form().txtTimeOut = QStringLiteral("45");
    form().setChkUseAuth(1);
    form().txtRelayUser = QStringLiteral("relay-user");
    form().txtRelayPassword = QStringLiteral("  s3cr3t Passw0rd!  ");
    form().txtRetries = QStringLiteral("9");
    // ConfigSave on the context reaches SMTPSettingsSave, which reads every control.
    ctx.config.ConfigSave();

    EXPECT_EQ(stored("Enabled"), "True");
    // Combo index 4 ("Critical") is stored as priority 1.
    EXPECT_EQ(stored("Priority"), "1");
    EXPECT_EQ(stored("SMTPPort"), "0");
    EXPECT_EQ(stored("Retries"), "9");
    EXPECT_EQ(stored("RequiresAuth"), "True");
    // The file behind the settings store must not contain the plain password.
    const QByteArray hive = test::readFile(t.path("hklm.reg"));
    EXPECT_FALSE(hive.contains("s3cr3t")) << hive.constData();
    // Unscrambling with the default key gives the password with its surrounding spaces trimmed.
    EXPECT_EQ(ScrambleText(stored("RelayPassword"), QLatin1String(kDefaultScrambleKey),
                           ScrambleDirection::Unscramble),
              "s3cr3t Passw0rd!");
    // The store file is readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(t.path("hklm.reg")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Closing the dialog discards the controls; the next load reads everything back.
    form().destroy();
    client().SMTPSettingsLoad();
    // The stored "0" port loads as the default 25.
    EXPECT_EQ(client().SMTPPort, 25);
    EXPECT_EQ(client().Retries, 9);
    EXPECT_EQ(client().Priority, 1);
    EXPECT_EQ(client().RelayPassword, "s3cr3t Passw0rd!");
    EXPECT_EQ(form().txtRelayPassword, "s3cr3t Passw0rd!");
    EXPECT_EQ(form().txtTOAddress, "ops@example.org;oncall@example.org");
    EXPECT_EQ(form().cmbPriority().at(form().cmbPriorityIndex).text, "Critical");
    // No log line may contain the password.
    for (const QString& line : log.lines)
        EXPECT_FALSE(line.contains(QLatin1String("s3cr3t"))) << line.toStdString();
}

// No dialog is open, so save writes back what the store holds. Keys that were never stored
// ("SMTPPort", "Enabled") come out as their defaults.
TEST_F(MailSettingsTest, SaveWithoutAnOpenDialogWritesBackTheStoredValues) {
    store("MailServer", QStringLiteral("relay.example.org"));
    store("TimeOut", QStringLiteral("20"));
    client().SMTPSettingsSave();
    EXPECT_EQ(stored("MailServer"), "relay.example.org");
    EXPECT_EQ(stored("TimeOut"), "20");
    EXPECT_EQ(stored("SMTPPort"), "25");
    EXPECT_EQ(stored("Enabled"), "False");
}

// Saving a password that contains a double quote and an accented letter. Both characters are
// dropped on save, and the single warning does not show the password.
TEST_F(MailSettingsTest, APasswordThatLosesCharactersIsReportedWithoutShowingIt) {
    form().ensureCreated();
    form().txtRelayPassword = QStringLiteral("Qz\"Vk7\u00e9x");
    client().SMTPSettingsSave();
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QLatin1String("SMTP:WARNING ")));
    EXPECT_FALSE(log.lines[0].contains(QLatin1String("Vk7")));
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().RelayPassword, "QzVk7x");
}

TEST_F(MailSettingsTest, LongPasswordsLoadWithoutWaitsAndTooLongOnesAreNeverCut) {
    auto scrambled = [](const QString& plain) {
        return ScrambleText(plain, QLatin1String(kDefaultScrambleKey), ScrambleDirection::Scramble);
    };
    // The longest password accepted; the warning below gives this limit as 9213.
    const QString longest(SMTPClient::kMaxRelayPassword, QLatin1Char('k'));
    store("RelayPassword", scrambled(longest));
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().RelayPassword, longest);
    EXPECT_EQ(t.clock.slept, 0);  // no pauses, however long the key must be made
    EXPECT_TRUE(log.lines.isEmpty());

    // Stored by other means and too long: not used, said once, the store left as it is.
    const QString tooLong = longest + QLatin1Char('k');
    store("RelayPassword", scrambled(tooLong));
    client().SMTPSettingsLoad();
    // Two loads produce only one log line: the warning is given once.
    client().SMTPSettingsLoad();
    EXPECT_EQ(client().RelayPassword, "");
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QLatin1String("longer than 9213 characters")));
    EXPECT_EQ(stored("RelayPassword"), scrambled(tooLong));

    // Given in the dialog: refused whole, the stored one kept.
    store("RelayPassword", scrambled(QStringLiteral("kept")));
    client().SMTPSettingsLoad();
    // The log is cleared so that only the save's own message is counted.
    log.lines.clear();
    form().txtRelayPassword = tooLong;
    // The save refuses the whole text and leaves the store as it was; both the member and the box
    // go back to "kept".
    client().SMTPSettingsSave();
    EXPECT_EQ(stored("RelayPassword"), scrambled(QStringLiteral("kept")));
    EXPECT_EQ(client().RelayPassword, "kept");
    EXPECT_EQ(form().txtRelayPassword, "kept");
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].contains(QLatin1String("it was not saved")));
}

// The scramble key comes from the PasswordKey setting and falls back to the built-in default.
TEST_F(MailSettingsTest, ThePasswordKeyIsASettingWithTheBuiltInDefault) {
    EXPECT_EQ(client().scrambleKey(), QLatin1String(kDefaultScrambleKey));
    store("PasswordKey", QStringLiteral("OTHER_KEY_"));
    // The dialog is created so the save takes the password box.
    form().ensureCreated();
    form().txtRelayPassword = QStringLiteral("secret");
    client().SMTPSettingsSave();
    EXPECT_EQ(ScrambleText(stored("RelayPassword"), QStringLiteral("OTHER_KEY_"),
                           ScrambleDirection::Unscramble),
              "secret");
}

TEST_F(MailSettingsTest, CheckBoxClicksChangeTheMembersAtOnce) {
    // Saving with no dialog open stores "False" for both check boxes.
    ctx.config.ConfigSave();  // stores "False" for both
    form().setChkEnableSMTP(1);
    EXPECT_TRUE(client().mailEnabled());
    form().setChkUseAuth(1);
    EXPECT_TRUE(client().RequiresAuth);
    EXPECT_TRUE(form().authControlsEnabled());
    // Cancel: nothing stored; the next load restores the stored state.
    form().destroy();
    // Destroying the dialog does not undo the members; only the ConfigLoad below does.
    EXPECT_TRUE(client().mailEnabled());
    ctx.config.ConfigLoad();
    EXPECT_FALSE(client().mailEnabled());
    EXPECT_FALSE(client().RequiresAuth);
    EXPECT_EQ(stored("Enabled"), "False");
}

TEST_F(MailSettingsTest, ANumberThatDoesNotFitShowsThePreviousValueAgainAndIsSavedAsIt) {
    using Box = SMTPSettingsModel::NumberBox;
    struct {
        Box box;
        // A member pointer selects which text box each row types into.
        QString SMTPSettingsModel::*text;
        const char* key;
        const char* typed;
        const char* shown;  // after focus leaves the box
        const char* saved;
    } cases[] = {
        {Box::SMTPPort, &SMTPSettingsModel::txtSMTPPort, "SMTPPort", "70000", "587", "587"},
        {Box::SMTPPort, &SMTPSettingsModel::txtSMTPPort, "SMTPPort", "-32769", "587", "587"},
        {Box::TimeOut, &SMTPSettingsModel::txtTimeOut, "TimeOut", "32767.5", "45", "45"},
        {Box::Retries, &SMTPSettingsModel::txtRetries, "Retries", "1e6", "4", "4"},
        // Texts that fit stay as typed; letters are 0, which the next load makes the default.
        {Box::Retries, &SMTPSettingsModel::txtRetries, "Retries", "  7 tries", "  7 tries", "7"},
        {Box::SMTPPort, &SMTPSettingsModel::txtSMTPPort, "SMTPPort", "letters", "letters", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.typed);
        // Each row resets the store to 587/45/4 and reloads, so the "previous value" is known.
        store("SMTPPort", QStringLiteral("587"));
        store("TimeOut", QStringLiteral("45"));
        store("Retries", QStringLiteral("4"));
        form().destroy();
        client().SMTPSettingsLoad();
        form().*c.text = QLatin1String(c.typed);
        // Simulates focus leaving the box, which puts the kept value back when the typed number
        // does not fit.
        form().numberBoxLeft(c.box);
        EXPECT_EQ(form().*c.text, QLatin1String(c.shown));
        // A save without leaving the box first shows the kept value as well.
        form().*c.text = QLatin1String(c.typed);
        client().SMTPSettingsSave();
        EXPECT_EQ(stored(c.key), QLatin1String(c.saved));
        EXPECT_EQ(form().*c.text, QLatin1String(c.shown));
    }
}

// The dialog's buttons over a scripted SMTP server on loopback.
class MailDialogButtonsTest : public MailSettingsTest {
protected:
    // Points the client at the loopback server with mail enabled and no authentication, then opens
    // the dialog.
    MailDialogButtonsTest() {
        store("MailServer", QStringLiteral("127.0.0.1"));
        // The server picks a port in 10000..32767, so it fits the signed 16-bit setting.
        store("SMTPPort", QString::number(server.port()));
        store("FromAddress", QStringLiteral("agent@example.test"));
        store("ToAddress", QStringLiteral("ops@example.test"));
        store("Enabled", QStringLiteral("True"));
        store("RequiresAuth", QStringLiteral("False"));
        form().ensureCreated();
    }
    test::ScriptedSmtpServer server;
};

// Sending a test message first saves the dialog's values, then sends one message and keeps the
// dialog open.
TEST_F(MailDialogButtonsTest, SendTestSavesWhatTheDialogShowsAndSendsTheTestMessage) {
    form().txtOrganization = QStringLiteral("Example Org");
    form().cmdSendTestClick();
    EXPECT_EQ(stored("Organization"), "Example Org");
    EXPECT_TRUE(form().isCreated());  // the dialog stays open
    EXPECT_EQ(client().Subject, "Torvalen test message");
    ASSERT_EQ(server.messages.size(), 1);
    const QByteArray m = server.messages.at(0);
    EXPECT_TRUE(m.contains("\r\nSubject: Torvalen test message\r\n")) << m.toStdString();
    EXPECT_TRUE(m.contains("\r\n\r\nThis is a test message from Torvalenv3.5.5\r\nresiding at "))
        << m.toStdString();
    // The session logs "SMTP:Disconnected" once it has closed.
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMTP:Disconnected")))
        << log.lines.join('|').toStdString();
}

TEST_F(MailDialogButtonsTest, SendTestWithMailDisabledOrWithoutServerSavesAndSendsNothing) {
    // With mail disabled, the click still saves but sends nothing and logs nothing.
    form().setChkEnableSMTP(0);
    form().cmdSendTestClick();
    EXPECT_EQ(stored("Enabled"), "False");
    EXPECT_TRUE(log.lines.isEmpty());
    EXPECT_EQ(server.connectionCount(), 0);

    form().setChkEnableSMTP(1);
    // With no server name, the send is aborted and logged, and the server never sees a connection.
    form().txtMailServer.clear();
    form().cmdSendTestClick();
    EXPECT_EQ(stored("MailServer"), "");
    EXPECT_EQ(server.connectionCount(), 0);
    ASSERT_FALSE(log.lines.isEmpty());
    EXPECT_TRUE(log.lines.last().startsWith(
        QLatin1String("SMTP:Send aborted due to incomplete messaging values (Svr=0-")))
        << log.lines.join('|').toStdString();
}

TEST_F(MailDialogButtonsTest, OkSavesAndClosesCancelClosesWithoutSaving) {
    // Cancel discards the typed name. The auth click changed the member at once and stays in
    // effect, but is not stored.
    form().txtTOName = QStringLiteral("Operations");
    form().setChkUseAuth(1);
    form().cmdCancelClick();
    EXPECT_FALSE(form().isCreated());
    EXPECT_EQ(stored("ToName"), "");
    EXPECT_EQ(stored("RequiresAuth"), "False");
    EXPECT_TRUE(client().RequiresAuth);  // the click stays in effect until the next load

    // Opening the dialog again loads the stored values into both the members and the controls.
    form().ensureCreated();  // opening again reloads
    EXPECT_FALSE(client().RequiresAuth);
    EXPECT_EQ(form().txtTOName, "");
    form().txtTOName = QStringLiteral("Operations");
    form().cmdOKClick();
    EXPECT_FALSE(form().isCreated());
    EXPECT_EQ(stored("ToName"), "Operations");
}

}  // namespace
