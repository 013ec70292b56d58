/*
 * Drives the SMTP settings dialog with real mouse clicks and key presses, then checks its
 * defaults, the enabling and painted colours of the authentication controls, its tab order, its
 * layout in twips, and what reaches the settings file. The fixture builds an agent context on a
 * temporary folder with a captured status log and a mail subsystem over it. open() reloads the
 * configuration, which creates the form's controls, and then shows a fresh dialog over that form.
 * onDisk and hiveBytes read back only what was written to the hive file, so a save is proven on
 * disk and not merely in memory. Further tests send a test message to a local SMTP server process,
 * open the dialog through Config, and reach it from the setup window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include "../mail/SmtpServerProcess.h"
#include "core/AgentContext.h"
#include "mail/MailSubsystem.h"
#include "mail/Scramble.h"
#include "platform/SystemClock.h"
#include "support/TestSupport.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/FormUnits.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/SetupProgram.h"
#include "ui/frmSetup.h"
#include "ui_frmSetup.h"

using namespace torvalen;

namespace {

// These are the four controls whose enabled state follows chkUseAuth; every other named control
// stays enabled.
const QStringList kAuthControls = {"lblRelayUser", "txtRelayUser", "lblRelayPassword",
                                   "txtRelayPassword"};

// The mail component of an agent in a temporary folder, its settings loaded as at start-up
// (which creates the dialog's controls), and the dialog opened over them.
class SMTPSettingsDialogTest : public ::testing::Test {
protected:
    // Members are built in declaration order (t, log, ctx, mail), so the context exists before the
    // mail subsystem that uses it. Pointing statusLog at log lets the tests assert on status
    // lines.
    SMTPSettingsDialogTest() : ctx(t.env()), mail(ctx) { ctx.statusLog = &log; }
    // Clears an override cursor left behind by a failing Send Test, so it cannot carry into the
    // next test.
    ~SMTPSettingsDialogTest() override { QApplication::restoreOverrideCursor(); }

    void store(const char* key, const QString& value) {
        ctx.settings.SettingWrite(QStringLiteral("SMTP"), QLatin1String(key), value);
    }
    // A value as the hive file on disk holds it: read by a second agent on the same folder.
    QString onDisk(const char* key) {
        // A second environment and context on the same folder only sees values that this agent has
        // flushed to the file.
        platform::LinuxEnv other(t.folder());
        core::AgentContext reader(other);
        return reader.settings.SettingRead(QStringLiteral("SMTP"), QLatin1String(key));
    }
    // The raw file bytes, used for byte-for-byte before/after comparison and for scanning for a
    // plaintext password.
    QByteArray hiveBytes() { return test::readFile(t.path(QStringLiteral("hklm.reg"))); }

    ui::SMTPSettingsDialog& open() {
        // The load must come first: it creates the form's controls that the dialog shows, so the
        // dialog displays what was stored.
        ctx.config.ConfigLoad();
        // Replacing the unique_ptr destroys any dialog from an earlier open() in the same test.
        dialog = std::make_unique<ui::SMTPSettingsDialog>(mail.client().form());
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        // Exposure plus activation lets focus and synthesised key events reach the dialog on the
        // offscreen platform.
        QApplication::setActiveWindow(dialog.get());
        return *dialog;
    }
    template <typename W = QWidget>
    W* control(const char* name) {
        W* w = dialog->findChild<W*>(QLatin1String(name));
        // EXPECT rather than ASSERT: a missing control is recorded as a failure and null is
        // returned to the caller.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* box(const char* name) { return control<QLineEdit>(name); }
    // A check box takes clicks on its box and caption only, so it is clicked near its left end.
    void click(const char* name) {
        QWidget* w = control(name);
        // Six pixels in from the left lands on the indicator; other widgets are clicked at their
        // centre.
        const QPoint at =
            qobject_cast<QCheckBox*>(w) ? QPoint(6, w->height() / 2) : w->rect().center();
        QTest::mouseClick(w, Qt::LeftButton, {}, at);
    }
    void type(const char* name, const QString& text) {
        QLineEdit* b = box(name);
        b->setFocus();
        // Selecting all first makes the typed text replace the current value instead of being
        // appended to it.
        b->selectAll();
        QTest::keyClicks(b, text);
    }
    // The colour the box is painted with, a few pixels inside its frame.
    QColor paintedBackground(const char* name) {
        QWidget* w = control(name);
        // Five pixels in from the right edge, at mid-height, lies inside the frame and usually
        // clear of the left-aligned text.
        return w->grab().toImage().pixelColor(w->width() - 5, w->height() / 2);
    }

    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
    mail::MailSubsystem mail;
    std::unique_ptr<ui::SMTPSettingsDialog> dialog;
};

TEST_F(SMTPSettingsDialogTest, FirstRunShowsTheDefaultsWithTheAuthenticationGroupDisabled) {
    open();
    EXPECT_EQ(dialog->windowTitle(), "SMTP Settings");
    EXPECT_TRUE(dialog->isModal());
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());

    QComboBox* priority = control<QComboBox>("cmbPriority");
    // The priorities carry data counting down from 5: Very Low is 5, Normal (i = 2) is 3 and
    // Critical is 1.
    ASSERT_EQ(priority->count(), 5);
    const QStringList names = {"Very Low", "Low", "Normal", "Urgent", "Critical"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(priority->itemText(i), names[i]);
        EXPECT_EQ(priority->itemData(i).toInt(), 5 - i);
    }
    EXPECT_EQ(priority->currentText(), "Normal");
    EXPECT_FALSE(priority->isEditable());
    EXPECT_EQ(box("txtSMTPPort")->text(), "25");
    EXPECT_EQ(box("txtTimeOut")->text(), "30");
    EXPECT_EQ(box("txtRetries")->text(), "3");
    QComboBox* tls = control<QComboBox>("cmbTLS");
    EXPECT_EQ(tls->count(), 3);
    EXPECT_EQ(tls->currentText(), "Opportunistic");
    EXPECT_FALSE(tls->isEditable());
    EXPECT_EQ(box("txtReminderMinutes")->text(), "0");
    EXPECT_FALSE(control<QCheckBox>("chkRecoveryNotice")->isChecked());
    for (const char* empty : {"txtMailServer", "txtTOName", "txtTOAddress", "txtFROMName",
                              "txtFROMAddress", "txtRecieptName", "txtRecieptAddress",
                              "txtOrganization", "txtRelayUser", "txtRelayPassword", "txtCAFile"})
        EXPECT_EQ(box(empty)->text(), "") << empty;
    EXPECT_FALSE(control<QCheckBox>("chkEnableSMTP")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("chkUseAuth")->isChecked());
    // The style must draw the password's characters as asterisks.
    EXPECT_EQ(box("txtRelayPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(
        box("txtRelayPassword")
            ->style()
            ->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box("txtRelayPassword")),
        '*');

    // Only the user and password boxes and their labels are disabled, the two boxes in the
    // window's own colour.
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        // Unnamed widgets and Qt's internal "qt_" children are not part of the form and are
        // skipped.
        if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
        EXPECT_EQ(w->isEnabled(), !kAuthControls.contains(w->objectName()))
            << w->objectName().toStdString();
    }
    const QColor window = dialog->palette().color(QPalette::Window);
    // The colour checks below can only tell the two states apart if the window and base colours
    // differ.
    ASSERT_NE(window, QApplication::palette().color(QPalette::Base));
    EXPECT_EQ(paintedBackground("txtRelayUser"), window);
    EXPECT_EQ(paintedBackground("txtRelayPassword"), window);
    EXPECT_EQ(paintedBackground("txtMailServer"), QApplication::palette().color(QPalette::Base));
    // chkEnableSMTP must hold focus on opening, which the tab-order test also relies on.
    EXPECT_EQ(QApplication::focusWidget(), control("chkEnableSMTP"));
    // A first run with nothing stored must not write any status line.
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(SMTPSettingsDialogTest, AuthenticationCheckBoxSwitchesTheFourControlsAndTheirColours) {
    open();
    const QColor window = dialog->palette().color(QPalette::Window);
    const QColor base = QApplication::palette().color(QPalette::Base);
    // Clicks go to checked, unchecked, then checked again, so the box ends checked before OK saves
    // it.
    for (const bool checked : {true, false, true}) {
        SCOPED_TRACE(checked);
        click("chkUseAuth");
        EXPECT_EQ(control<QCheckBox>("chkUseAuth")->isChecked(), checked);
        // Each click updates the client's RequiresAuth at once, before any save.
        EXPECT_EQ(mail.client().RequiresAuth, checked);
        for (const QString& name : kAuthControls)
            EXPECT_EQ(control(name.toLatin1().constData())->isEnabled(), checked)
                << name.toStdString();
        EXPECT_EQ(paintedBackground("txtRelayUser"), checked ? base : window);
        EXPECT_EQ(paintedBackground("txtRelayPassword"), checked ? base : window);
    }
    // A stored "RequiresAuth" opens the dialog with the group enabled.
    click("cmdOK");
    open();
    EXPECT_TRUE(control<QCheckBox>("chkUseAuth")->isChecked());
    EXPECT_TRUE(box("txtRelayUser")->isEnabled());
    EXPECT_EQ(paintedBackground("txtRelayPassword"), base);
}

TEST_F(SMTPSettingsDialogTest, CancelAndEscStoreNothing) {
    for (const bool useEsc : {false, true}) {
        SCOPED_TRACE(useEsc ? "Esc" : "Cancel");
        // The stored state the next load restores (a save writes only what changed).
        store("Enabled", "False");
        store("RequiresAuth", "False");
        store("MailServer", "");
        // The file as it is before the dialog opens; after Cancel or Esc it must be identical byte
        // for byte.
        const QByteArray before = hiveBytes();
        open();
        type("txtMailServer", QStringLiteral("mail.example.org"));
        type("txtRelayPassword", QStringLiteral("unsaved"));
        click("chkEnableSMTP");
        click("chkUseAuth");
        if (useEsc)
            QTest::keyClick(box("txtMailServer"), Qt::Key_Escape);
        else
            click("cmdCancel");
        EXPECT_FALSE(dialog->isVisible());
        // Closing discards the form's controls, so the next opening rebuilds them from storage.
        EXPECT_FALSE(mail.client().form().isCreated());
        EXPECT_EQ(hiveBytes(), before);
        // The clicks stay in effect in memory until the next load restores the stored state.
        EXPECT_TRUE(mail.client().mailEnabled());
        ctx.config.ConfigLoad();
        EXPECT_FALSE(mail.client().mailEnabled());
        EXPECT_FALSE(mail.client().RequiresAuth);
        EXPECT_EQ(mail.client().MailServer, "");
    }
}

TEST_F(SMTPSettingsDialogTest, EnterSavesWhatIsShownToTheHiveOnDisk) {
    // The stored 45 is what the save must keep once 99999 is typed and rejected, as the expected
    // TimeOut shows.
    store("TimeOut", QStringLiteral("45"));
    open();
    click("chkEnableSMTP");
    type("txtTOName", QStringLiteral("Operations"));
    type("txtTOAddress", QStringLiteral("ops@example.org;oncall@example.org"));
    type("txtFROMAddress", QStringLiteral("agent@example.org"));
    type("txtRecieptAddress", QStringLiteral("receipts@example.org"));
    type("txtOrganization", QStringLiteral("Example Org"));
    control("cmbPriority")->setFocus();
    // Normal is index 2; one Down selects Urgent at index 3, whose data 5 - 3 = 2 is the stored
    // Priority.
    QTest::keyClick(control("cmbPriority"), Qt::Key_Down);  // Normal -> Urgent
    type("txtMailServer", QStringLiteral("mail.example.org"));
    // Numbers that do not fit show the value that will be kept as soon as focus leaves them.
    type("txtSMTPPort", QStringLiteral("70000"));
    QTest::keyClick(box("txtSMTPPort"), Qt::Key_Tab);
    // 70000 does not fit a port, so on focus-out the box shows the value that will be kept, here
    // the default 25.
    EXPECT_EQ(box("txtSMTPPort")->text(), "25");
    type("txtTimeOut", QStringLiteral("99999"));
    type("txtRetries", QStringLiteral("9"));
    click("chkUseAuth");
    type("txtRelayUser", QStringLiteral("relay-user"));
    type("txtRelayPassword", QStringLiteral("s3cr3t pass"));
    // The 11 characters of "s3cr3t pass" display as 11 asterisks.
    EXPECT_EQ(box("txtRelayPassword")->displayText(), QString(11, QLatin1Char('*')));
    control("cmbTLS")->setFocus();
    QTest::keyClick(control("cmbTLS"), Qt::Key_Down);  // Opportunistic -> Required
    type("txtCAFile", QStringLiteral("/etc/ssl/example-ca.pem"));
    click("chkRecoveryNotice");
    type("txtReminderMinutes", QStringLiteral("70000"));
    QTest::keyClick(box("txtReminderMinutes"), Qt::Key_Tab);
    // 70000 reminder minutes is rejected on focus-out and the box shows 0; 15 is then typed as a
    // value that fits.
    EXPECT_EQ(box("txtReminderMinutes")->text(), "0");
    type("txtReminderMinutes", QStringLiteral("15"));
    // Return in a line edit triggers the default OK button, which saves and accepts the dialog.
    QTest::keyClick(box("txtReminderMinutes"), Qt::Key_Return);

    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const std::pair<const char*, const char*> expected[] = {
        {"Enabled", "True"},
        {"MailServer", "mail.example.org"},
        {"FromName", ""},
        {"FromAddress", "agent@example.org"},
        {"ToName", "Operations"},
        {"ToAddress", "ops@example.org;oncall@example.org"},
        {"RecieptName", ""},
        {"RecieptAddress", "receipts@example.org"},
        {"Priority", "2"},
        {"Organization", "Example Org"},
        {"SMTPPort", "25"},
        {"TimeOut", "45"},
        {"RelayUser", "relay-user"},
        {"Retries", "9"},
        {"RequiresAuth", "True"},
        {"TLS", "Required"},
        {"CAFile", "/etc/ssl/example-ca.pem"},
        {"RecoveryNotice", "True"},
        {"ReminderMinutes", "15"},
    };
    // A save writes only what changed: a value left at its default (port 25, an empty name)
    // stays out of the hive, and a load reads the same default.
    const QStringList defaults = {"SMTPPort", "RecieptName"};
    for (const auto& [key, value] : expected) {
        // A default key may be absent from the file entirely; if it is present, it must hold the
        // expected value like every other key.
        if (defaults.contains(QLatin1String(key)) && onDisk(key).isEmpty()) continue;
        EXPECT_EQ(onDisk(key), QLatin1String(value)) << key;
    }
    // The plaintext password must not appear anywhere in the file.
    EXPECT_FALSE(hiveBytes().contains("s3cr3t"));
    // The stored password unscrambles with the client's key back to the typed text.
    EXPECT_EQ(mail::ScrambleText(onDisk("RelayPassword"), mail.client().scrambleKey(),
                                 mail::ScrambleDirection::Unscramble),
              "s3cr3t pass");
}

TEST_F(SMTPSettingsDialogTest, TabWalksTheControlsInReadingOrderAndStartsAtEnableSMTP) {
    // The stored "True" enables the user and password boxes, so they join the tab chain.
    store("RequiresAuth", QStringLiteral("True"));
    open();
    // The closing chkEnableSMTP checks that Tab wraps from cmdCancel back to the first control,
    // giving 24 steps for 23 controls.
    const QStringList order = {
        "chkEnableSMTP",  "txtTOName",      "txtTOAddress",      "txtFROMName",
        "txtFROMAddress", "txtRecieptName", "txtRecieptAddress", "txtOrganization",
        "cmbPriority",    "txtMailServer",  "txtSMTPPort",       "txtRetries",
        "txtTimeOut",     "chkUseAuth",     "txtRelayUser",      "txtRelayPassword",
        "cmbTLS",         "txtCAFile",      "chkRecoveryNotice", "txtReminderMinutes",
        "cmdOK",          "cmdSendTest",    "cmdCancel",         "chkEnableSMTP"};
    for (int i = 0; i < order.size(); ++i) {
        // If focus is lost, every later step would fail on a null pointer, so the test stops here.
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), order[i]) << i;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
}

// Send Test saves what the dialog shows and delivers the test message to a real SMTP server on
// loopback, authenticated; the dialog stays open and its buttons work again afterwards.
TEST_F(SMTPSettingsDialogTest, SendTestDeliversTheTestMessageToARealServer) {
    if (!test::SmtpServerProcess::available())
        GTEST_SKIP() << "Debian's python3 with aiosmtpd is not installed";
    const QString spool = t.path(QStringLiteral("spool"));
    ASSERT_TRUE(QDir().mkpath(spool));
    // The server accepts only this user and password and writes each message it receives into the
    // spool folder.
    test::SmtpServerProcess server(QStringLiteral(TORVALEN_TESTS_DIR "/mail/smtp_server.py"), spool,
                                   QStringLiteral("relay-user"), QStringLiteral("Relay pass 7"));
    // Port 0 means the server did not start; why() carries the reason into the failure message.
    ASSERT_NE(server.port(), 0) << server.why().toStdString();
    platform::SystemClock realClock;
    // The environment runs on the system clock for the send to the real server.
    t.env().setClock(&realClock);

    open();
    click("chkEnableSMTP");
    type("txtMailServer", QStringLiteral("127.0.0.1"));
    type("txtSMTPPort", QString::number(server.port()));
    type("txtTimeOut", QStringLiteral("10"));
    type("txtFROMAddress", QStringLiteral("agent@example.test"));
    type("txtTOAddress", QStringLiteral("ops@example.test"));
    click("chkUseAuth");
    type("txtRelayUser", QStringLiteral("relay-user"));
    type("txtRelayPassword", QStringLiteral("Relay pass 7"));
    // The server offers no TLS: the password goes only in a session with TLS Off.
    control("cmbTLS")->setFocus();
    QTest::keyClick(control("cmbTLS"), Qt::Key_Down);  // Opportunistic -> Required
    // Two Downs go from Opportunistic to Required, then to Off.
    QTest::keyClick(control("cmbTLS"), Qt::Key_Down);  // Required -> Off
    click("cmdSendTest");

    // Send Test leaves the dialog open with its form still created, its buttons enabled again and
    // no override cursor left in place.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(mail.client().form().isCreated());
    for (const char* button : {"cmdOK", "cmdSendTest", "cmdCancel"})
        EXPECT_TRUE(control(button)->isEnabled()) << button;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Send Test saves what the dialog shows before sending, so the server and port are already in
    // the file.
    EXPECT_EQ(onDisk("MailServer"), "127.0.0.1");
    EXPECT_EQ(onDisk("SMTPPort"), QString::number(server.port()));

    // 1.eml is the first message the server spooled; if it is missing, the status log is printed
    // to help diagnose the failure.
    const QByteArray message = test::readFile(spool + QStringLiteral("/1.eml"));
    ASSERT_FALSE(message.isEmpty()) << log.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(message.contains("\r\nSubject: Torvalen test message\r\n"))
        << message.toStdString();
    EXPECT_TRUE(
        message.contains("\r\n\r\nThis is a test message from Torvalenv3.5.5\r\nresiding at "))
        << message.toStdString();
    // The server's 1.json record must show that the session logged in with the relay user.
    EXPECT_TRUE(
        test::readFile(spool + QStringLiteral("/1.json")).contains("\"login\": \"relay-user\""));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("SMTP:Message sent (<ops@example.test>)")))
        << log.lines.join(QLatin1Char('\n')).toStdString();
    // A successful authenticated send leaves no authentication notice on the form.
    EXPECT_EQ(mail.client().form().testAuthNotice(), QString());
}

// Config shows the dialog modally over its owner; closing it discards the controls, so the
// next opening shows the stored settings again.
TEST_F(SMTPSettingsDialogTest, ConfigOpensModallyOverItsOwnerAndReloadsOnTheNextOpening) {
    ctx.config.ConfigLoad();
    QWidget owner;
    owner.resize(600, 400);
    owner.show();
    QString seenServer;
    // The singleShot(0) callback runs inside the modal loop that Config starts. It fills the
    // server box and presses the key that closes the dialog, after which Config returns.
    auto closeWith = [&](Qt::Key key, const QString& server) {
        QTimer::singleShot(0, [&, key, server] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            EXPECT_EQ(modal->parentWidget(), &owner);
            EXPECT_EQ(modal->windowTitle(), "SMTP Settings");
            QLineEdit* b = modal->findChild<QLineEdit*>(QStringLiteral("txtMailServer"));
            seenServer = b->text();
            b->setFocus();
            b->selectAll();
            QTest::keyClicks(b, server);
            QTest::keyClick(b, key);
        });
        ui::SMTPSettingsDialog::Config(mail.client(), &owner);
    };
    // Esc saves nothing and discards the form's controls.
    closeWith(Qt::Key_Escape, QStringLiteral("discarded.example.org"));
    EXPECT_FALSE(mail.client().form().isCreated());
    closeWith(Qt::Key_Return, QStringLiteral("kept.example.org"));
    // The second opening shows an empty server, proving the first opening's text was discarded.
    EXPECT_EQ(seenServer, "");
    closeWith(Qt::Key_Escape, QString());
    // The third opening shows the server that Return saved, and the file holds it too.
    EXPECT_EQ(seenServer, "kept.example.org");
    EXPECT_EQ(onDisk("MailServer"), "kept.example.org");
}

// Every control where the layout puts it, in twips at 15 twips a pixel, and no caption cut off
// in Liberation Sans at the layout's sizes.
TEST_F(SMTPSettingsDialogTest, EveryControlHasTheLayoutsPlaceAndItsCaptionFits) {
    struct Place {
        const char* name;
        const char* parent;  // "" for the window
        const char* caption;
        int left, top, width, height;
    };
    const Place places[] = {
        {"chkEnableSMTP", "", "Enable SMTP", 216, 72, 5736, 192},
        {"fraTO", "", "TO:", 72, 360, 5895, 600},
        {"lblTOName", "fraTO", "Name:", 510, 270, 600, 240},
        {"txtTOName", "fraTO", "", 1140, 180, 1860, 330},
        {"lblTOAddress", "fraTO", "Address:", 3135, 270, 690, 240},
        {"txtTOAddress", "fraTO", "", 3855, 180, 1860, 330},
        {"fraFROM", "", "FROM:", 72, 996, 5895, 600},
        {"lblFROMName", "fraFROM", "Name:", 510, 270, 600, 240},
        {"txtFROMName", "fraFROM", "", 1140, 180, 1860, 330},
        {"lblFROMAddress", "fraFROM", "Address:", 3135, 270, 690, 240},
        {"txtFROMAddress", "fraFROM", "", 3855, 180, 1860, 330},
        {"fraRECIEPT", "", "RECIEPT:", 72, 1608, 5895, 600},
        {"lblRecieptName", "fraRECIEPT", "Name:", 510, 270, 600, 240},
        {"txtRecieptName", "fraRECIEPT", "", 1140, 180, 1860, 330},
        {"lblRecieptAddress", "fraRECIEPT", "Address:", 3135, 270, 690, 240},
        {"txtRecieptAddress", "fraRECIEPT", "", 3855, 180, 1860, 330},
        {"lblOrganization", "", "Organization:", 192, 2292, 960, 240},
        {"txtOrganization", "", "", 1212, 2232, 4605, 330},
        {"lblPriority", "", "Priority:", 132, 2700, 1020, 240},
        {"cmbPriority", "", "", 1212, 2628, 1695, 288},
        {"fraSMTP", "", "SMTP", 72, 3012, 5895, 1815},
        {"lblMailServer", "fraSMTP", "Server:", 270, 300, 840, 240},
        {"txtMailServer", "fraSMTP", "", 1140, 210, 4605, 330},
        {"lblSMTPPort", "fraSMTP", "Port:", 300, 690, 810, 240},
        {"txtSMTPPort", "fraSMTP", "", 1140, 600, 555, 330},
        {"lblRetries", "fraSMTP", "Retries:", 2310, 690, 690, 240},
        {"txtRetries", "fraSMTP", "", 3045, 600, 555, 330},
        {"lblTimeOut", "fraSMTP", "TimeOut:", 4230, 690, 930, 240},
        {"txtTimeOut", "fraSMTP", "", 5190, 600, 555, 330},
        {"chkUseAuth", "fraSMTP", "Server Requires Authentication", 1140, 990, 2625, 285},
        {"lblRelayUser", "fraSMTP", "User:", 390, 1425, 720, 240},
        {"txtRelayUser", "fraSMTP", "", 1140, 1335, 1500, 330},
        {"lblRelayPassword", "fraSMTP", "Password:", 3030, 1410, 1050, 240},
        {"txtRelayPassword", "fraSMTP", "", 4110, 1335, 1635, 330},
        // Ours, between the SMTP frame and the buttons; the window is taller by it, and the
        // buttons keep their distance to its bottom edge.
        {"fraAlerts", "", "TLS and alerts", 72, 4872, 5895, 1110},
        {"lblTLS", "fraAlerts", "TLS:", 300, 300, 810, 240},
        {"cmbTLS", "fraAlerts", "", 1140, 225, 1695, 285},
        {"lblCAFile", "fraAlerts", "CA file:", 2910, 300, 900, 240},
        {"txtCAFile", "fraAlerts", "", 3855, 210, 1890, 330},
        {"chkRecoveryNotice", "fraAlerts", "Send a recovery notice", 1140, 660, 2625, 285},
        {"lblReminderMinutes", "fraAlerts", "Reminder minutes:", 3000, 735, 2160, 240},
        {"txtReminderMinutes", "fraAlerts", "", 5190, 645, 555, 330},
        {"cmdCancel", "", "Cancel", 108, 6198, 1365, 345},
        {"cmdSendTest", "", "Send Test", 2340, 6198, 1365, 345},
        {"cmdOK", "", "OK", 4572, 6198, 1365, 345},
    };
    open();
    // 6000 by 6600 twips is 400 by 440 pixels at 15 twips a pixel.
    EXPECT_EQ(dialog->size(), ui::twipsRect(0, 0, 6000, 6600).size());
    int seen = 0;
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        QWidget* w = control(p.name);
        ASSERT_NE(w, nullptr);
        // The count reaches the table size only if no ASSERT stopped the loop early.
        ++seen;
        QRect expected = ui::twipsRect(p.left, p.top, p.width, p.height);
        // Liberation Sans needs two pixels more for this caption; the right-aligned label grows
        // to the left, so its text stays where the layout puts it.
        if (QLatin1String(p.name) == "lblOrganization") expected.adjust(-2, 0, 0, 0);
        EXPECT_EQ(w->geometry(), expected);
        // An empty parent in the table means the control sits directly on the dialog.
        EXPECT_EQ(w->parentWidget()->objectName(),
                  *p.parent ? QLatin1String(p.parent) : dialog->objectName());
        EXPECT_EQ(w->font().family(), "Liberation Sans");
        EXPECT_DOUBLE_EQ(w->font().pointSizeF(), 8.25);
        // Only push buttons are bold; every other control uses the regular weight.
        EXPECT_EQ(w->font().bold(), qobject_cast<QPushButton*>(w) != nullptr);
        if (!*p.caption) continue;
        const QFontMetrics fm(w->font());
        const int textWidth = fm.horizontalAdvance(QLatin1String(p.caption));
        if (auto* label = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(label->text(), p.caption);
            EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
            EXPECT_FALSE(label->autoFillBackground());
            // The width used is the larger of the advance and the tight ink box's right edge, so
            // glyphs overhanging their advance still have to fit.
            EXPECT_LE(std::max(textWidth, fm.tightBoundingRect(label->text()).right() + 1),
                      w->width());
            EXPECT_LE(fm.height(), w->height());
        } else if (auto* frame = qobject_cast<QGroupBox*>(w)) {
            EXPECT_EQ(frame->title(), p.caption);
        } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
            EXPECT_EQ(check->text(), p.caption);
            QStyleOptionButton option;
            option.initFrom(check);
            option.text = check->text();
            const QRect room =
                check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
            // The caption must fit in the contents area the style leaves beside the indicator, not
            // merely in the whole box.
            EXPECT_LE(textWidth, room.width());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), p.caption);
            // The button's size hint, which includes its margins, must fit the layout size.
            EXPECT_LE(button->sizeHint().width(), w->width());
            EXPECT_LE(button->sizeHint().height(), w->height());
        }
    }
    EXPECT_EQ(seen, int(std::size(places)));
    EXPECT_EQ(control<QPushButton>("cmdOK")->isDefault(), true);
}

// The setup window's "Config E-Mail" opens the dialog modally over the setup window, as the
// setup program links them.
TEST(SetupProgramMailTest, ConfigEmailOpensTheMailSettingsOverTheSetupWindow) {
    test::Installation inst;
    inst.parts->ctx.config.ConfigLoad();
    ui::SetupProgram program;
    // attach returns the setup window as a QObject owned by the caller; the cast confirms that it
    // is a frmSetup.
    std::unique_ptr<QObject> windows = program.attach(*inst.parts);
    auto* setup = qobject_cast<ui::frmSetup*>(windows.get());
    ASSERT_NE(setup, nullptr);
    bool seen = false;
    // The callback checks that the dialog's parent is the setup window, closes it with Esc, and
    // sets seen to show it ran.
    test::whenModalOpen<ui::SMTPSettingsDialog>([&](ui::SMTPSettingsDialog& dialog) {
        seen = true;
        EXPECT_EQ(dialog.parentWidget(), setup);
        EXPECT_EQ(dialog.windowTitle(), "SMTP Settings");
        QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    // The click returns only after the modal dialog has closed.
    setup->form().cmdConfigEmail->click();
    EXPECT_TRUE(seen);
    // Closing with Esc leaves the mail client's form without controls.
    EXPECT_FALSE(inst.parts->mail.client().form().isCreated());
}

}  // namespace
