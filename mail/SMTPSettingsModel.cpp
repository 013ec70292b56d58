/*
 * Backs the mail settings dialog without widgets. ensureCreated fills the priority and TLS lists
 * and has the client load the stored settings. destroy empties every control and list. OK and Send
 * Test both save through the client first; OK then closes the dialog, and Send Test composes and
 * sends the test message with the client's Send. The static checks judge typed text without
 * touching the client. The two check box setters write straight into the client's members, so a
 * Cancel does not undo them until the next load.
 */
#include "mail/SMTPSettingsModel.h"

#include <QHostAddress>
#include <QRegularExpression>

#include "core/Convert.h"
#include "mail/EmailAddress.h"
#include "mail/SMTPClient.h"
#include "platform/ProductInfo.h"
#include "platform/TcpSocket.h"

namespace torvalen::mail {

SMTPSettingsModel::SMTPSettingsModel(SMTPClient& client) : client_(client) {}

void SMTPSettingsModel::ensureCreated() {
    if (created_) return;
    // created_ is set before the load step runs, so any ensureCreated reached during
    // SMTPSettingsLoad returns at once instead of filling the lists a second time.
    created_ = true;
    priorities_ = {{QStringLiteral("Very Low"), 5},
                   {QStringLiteral("Low"), 4},
                   {QStringLiteral("Normal"), 3},
                   {QStringLiteral("Urgent"), 2},
                   {QStringLiteral("Critical"), 1}};
    cmbPriorityIndex = -1;
    tlsModes_ = {SMTPClient::tlsModeText(SMTPClient::TlsMode::Opportunistic),
                 SMTPClient::tlsModeText(SMTPClient::TlsMode::Required),
                 SMTPClient::tlsModeText(SMTPClient::TlsMode::Off)};
    cmbTLSIndex = -1;
    client_.SMTPSettingsLoad();
    // The authentication controls follow the check box as the load left it; only the value 1
    // counts as checked.
    applyAuthState(chkUseAuth_ == 1);
    emit controlsChanged();
}

void SMTPSettingsModel::destroy() {
    if (!created_) return;
    created_ = false;
    chkEnableSMTP_ = 0;
    chkUseAuth_ = 0;
    // Every text box is emptied, the relay password included, so no typed value outlives a closed
    // dialog.
    for (QString* box :
         {&txtMailServer, &txtFROMName, &txtFROMAddress, &txtTOName, &txtTOAddress, &txtRecieptName,
          &txtRecieptAddress, &txtOrganization, &txtSMTPPort, &txtTimeOut, &txtRelayUser,
          &txtRelayPassword, &txtRetries, &txtCAFile, &txtReminderMinutes}) {
        box->clear();
    }
    priorities_.clear();
    cmbPriorityIndex = -1;
    tlsModes_.clear();
    cmbTLSIndex = -1;
    chkRecoveryNotice = 0;
    authEnabled_ = false;
    emit controlsChanged();
}

void SMTPSettingsModel::cmdOKClick() {
    client_.SMTPSettingsSave();
    destroy();
}

void SMTPSettingsModel::cmdCancelClick() {
    destroy();
}

void SMTPSettingsModel::cmdSendTestClick() {
    client_.SMTPSettingsSave();
    sendTestMessage();
}

bool SMTPSettingsModel::sendTestMessage() {
    client_.Subject = QLatin1String(product::kProductName) + QStringLiteral(" test message");
    // The socket is constructed only to ask for the local host name and IP address that the test
    // body quotes.
    const platform::TcpSocket socket;
    client_.Message = testMessage(socket.LocalHostName(), socket.LocalIP());
    const bool sent = client_.Send(QString());
    // Read after Send returns, so the dialog can say why the test went without AUTH; it is empty
    // when the session authenticated.
    testAuthNotice_ = client_.authWithheld();
    emit controlsChanged();
    return sent;
}

QString SMTPSettingsModel::testMessage(const QString& hostName, const QString& ipAddress) {
    return QStringLiteral("This is a test message from %1v%2.%3.%4\r\nresiding at %5(%6)")
        .arg(QLatin1String(product::kProductName))
        .arg(product::kVersionMajor)
        .arg(product::kVersionMinor)
        .arg(product::kVersionRevision)
        .arg(hostName, ipAddress);
}

// A box that fits 16 bits is kept as typed and the call returns false. For example, "70000"
// exceeds 32767, so with member 25 the box becomes "25" and the call returns true.
bool SMTPSettingsModel::keepFittingNumber(QString& box, qint16 member) {
    if (core::toInt16(core::numericValue(box))) return false;
    box = QString::number(member);
    return true;
}

// A literal IPv4 or IPv6 address, bracketed or not, is accepted first. Anything else must pass
// host name rules: at most 253 characters, dot-separated labels of 1 to 63 characters, no leading
// or trailing hyphen, and only ASCII letters, digits, "-" and "_". For example, "mail..org" and
// "host." both fail on an empty label.
QString SMTPSettingsModel::serverProblem(const QString& text) {
    if (text.isEmpty()) return QString();
    QString host = text;
    // An IPv6 address may come in brackets.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (!QHostAddress(host).isNull()) return QString();
    const QString why = QStringLiteral("'%1' is not a host name or an IP address").arg(text);
    // The name rules run on the original text, so a bracketed text that is not an IP address fails
    // on its "[".
    if (text.size() > 253) return why;
    for (const QString& label : text.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return why;
        for (const QChar c : label) {
            const char16_t u = c.unicode();
            const bool ok = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') ||
                            (u >= u'a' && u <= u'z') || u == u'-' || u == u'_';
            if (!ok) return why;
        }
    }
    return QString();
}

QString SMTPSettingsModel::addressProblem(const QString& text, bool several) {
    if (text.trimmed().isEmpty()) return QString();
    const QStringList entries = several ? text.split(QLatin1Char(';')) : QStringList{text};
    for (const QString& entry : entries) {
        if (entry.trimmed().isEmpty()) continue;
        const QString found = FindEmailAddress(entry);
        if (found.isEmpty())
            return QStringLiteral("'%1' holds no mail address").arg(entry.trimmed());
        // A value of at <= 0 catches both a missing "@" (-1) and an empty local part (0).
        const qsizetype at = found.indexOf(QLatin1Char('@'));
        const QString domain = found.mid(at + 1);
        if (at <= 0 || domain.isEmpty() || domain.contains(QLatin1Char('@')) ||
            domain.startsWith(QLatin1Char('.')) || domain.endsWith(QLatin1Char('.')) ||
            domain.contains(QLatin1String("..")))
            return QStringLiteral("'%1' is not a mail address").arg(entry.trimmed());
        // The word that holds the "@", without the angle brackets around an address.
        QString word;
        for (const QString& w : entry.split(QRegularExpression(QStringLiteral("[\\s,;]+")))) {
            if (w.contains(QLatin1Char('@'))) {
                word = w;
                break;
            }
        }
        if (word.startsWith(QLatin1Char('<')) && word.endsWith(QLatin1Char('>')))
            word = word.mid(1, word.size() - 2);
        if (word != found || entry.count(QLatin1Char('@')) != 1)
            return QStringLiteral("'%1' would be sent to %2; write the address alone")
                .arg(entry.trimmed(), found);
    }
    return QString();
}

void SMTPSettingsModel::numberBoxLeft(NumberBox which) {
    bool changed = false;
    switch (which) {
        case NumberBox::SMTPPort:
            changed = keepFittingNumber(txtSMTPPort, client_.SMTPPort);
            break;
        case NumberBox::TimeOut:
            changed = keepFittingNumber(txtTimeOut, client_.TimeOut);
            break;
        case NumberBox::Retries:
            changed = keepFittingNumber(txtRetries, client_.Retries);
            break;
        case NumberBox::ReminderMinutes:
            changed = keepFittingNumber(txtReminderMinutes, client_.ReminderMinutes);
            break;
    }
    // The signal is emitted only when the box was rewritten.
    if (changed) emit controlsChanged();
}

void SMTPSettingsModel::setChkEnableSMTP(int value) {
    chkEnableSMTP_ = value;
    // The enabled state reaches the client immediately, before any save.
    client_.setMailEnabled(value == 1);
    emit controlsChanged();
}

void SMTPSettingsModel::setChkUseAuth(int value) {
    chkUseAuth_ = value;
    client_.RequiresAuth = value == 1;
    applyAuthState(client_.RequiresAuth);
    emit controlsChanged();
}

void SMTPSettingsModel::applyAuthState(bool enabled) {
    authEnabled_ = enabled;
}

}  // namespace torvalen::mail
