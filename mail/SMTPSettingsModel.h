#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace torvalen::mail {

class SMTPClient;

// The controls of the mail settings dialog without any widget. They exist from the first use
// on, whether the dialog is on screen or not: the first access creates them and runs the
// dialog's load step, which fills the priority list and loads the settings into them. Closing
// the dialog (destroy) discards them; the next use creates and loads them again, so while the
// dialog is closed they hold the stored values. The dialog's widgets bind to this object.
class SMTPSettingsModel : public QObject {
    Q_OBJECT
public:
    struct PriorityEntry {
        QString text;
        qint16 itemData;
    };

    explicit SMTPSettingsModel(SMTPClient& client);

    bool isCreated() const { return created_; }
    // Creates the controls when they do not exist and runs the load step: the priority list
    // ("Very Low" 5, "Low" 4, "Normal" 3, "Urgent" 2, "Critical" 1), a complete
    // SMTPSettingsLoad, then the enabled state of the authentication controls.
    void ensureCreated();
    // Closes the dialog: the controls are discarded.
    void destroy();

    // The dialog's buttons. OK saves the settings and closes the dialog; Cancel (also Esc)
    // closes it without saving, though the two check boxes' clicks stay in effect in memory
    // until the next load. Send Test saves the settings, sets Subject and Message to the test
    // message and sends it; its progress goes to the activity log, the dialog stays open.
    void cmdOKClick();
    void cmdCancelClick();
    void cmdSendTestClick();
    // What Send Test does after its save: sets Subject and Message to the test message and
    // sends it with the settings in memory; true when the server took it for a recipient.
    bool sendTestMessage();
    // Why the last test message went without AUTH although a relay user is set (the client's
    // authWithheld, as its status line says it; "" when it authenticated), for the dialog.
    const QString& testAuthNotice() const { return testAuthNotice_; }
    // The body of the test message: "This is a test message from Torvalenv3.5.5" CR LF
    // "residing at <host>(<address>)".
    static QString testMessage(const QString& hostName, const QString& ipAddress);

    // A number box whose text does not fit a 16-bit number shows `member` again, the value a
    // save keeps for it; a box that fits is left as typed. Run when focus leaves the port,
    // time-out, retries and reminder boxes and by every save, so that what is shown is what is
    // saved. Returns whether the box was changed.
    static bool keepFittingNumber(QString& box, qint16 member);

    // Why a text cannot be the mail server ("" when it can): a host name or an IP address, or
    // empty.
    static QString serverProblem(const QString& text);
    // Why a text cannot be an address setting ("" when it can): empty, or one address (with
    // `several`, addresses separated by ";", as the client splits the recipients). The client
    // sends to the address it finds in each (FindEmailAddress), so that must be the address
    // written there: "Ops <ops@example.org>" is one, "a+b@example.org" (which would reach
    // b@example.org) and "ops" are not.
    static QString addressProblem(const QString& text, bool several);
    enum class NumberBox { SMTPPort, TimeOut, Retries, ReminderMinutes };
    void numberBoxLeft(NumberBox which);

    // Check boxes (0 unchecked, 1 checked). Setting a value runs the box's click handler.
    int chkEnableSMTP() const { return chkEnableSMTP_; }
    void setChkEnableSMTP(int value);
    int chkUseAuth() const { return chkUseAuth_; }
    void setChkUseAuth(int value);

    // Text boxes, as typed.
    QString txtMailServer, txtFROMName, txtFROMAddress, txtTOName, txtTOAddress, txtRecieptName,
        txtRecieptAddress, txtOrganization, txtSMTPPort, txtTimeOut, txtRelayUser, txtRelayPassword,
        txtRetries;

    // The priority list and its selection (-1: none).
    const QList<PriorityEntry>& cmbPriority() const { return priorities_; }
    int cmbPriorityIndex = -1;

    // The TLS list ("Opportunistic", "Required", "Off") and its selection (-1: none).
    const QStringList& cmbTLS() const { return tlsModes_; }
    int cmbTLSIndex = -1;
    QString txtCAFile;
    int chkRecoveryNotice = 0;
    QString txtReminderMinutes;

    // Whether the user and password boxes and their labels are enabled.
    bool authControlsEnabled() const { return authEnabled_; }

signals:
    void controlsChanged();

private:
    void applyAuthState(bool enabled);

    SMTPClient& client_;
    bool created_ = false;
    int chkEnableSMTP_ = 0;
    int chkUseAuth_ = 0;
    QList<PriorityEntry> priorities_;
    QStringList tlsModes_;
    bool authEnabled_ = false;
    QString testAuthNotice_;
};

}  // namespace torvalen::mail
