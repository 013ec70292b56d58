#include "mail/SMTPSettingsModel.h"

#include "core/Convert.h"
#include "mail/SMTPClient.h"
#include "platform/ProductInfo.h"
#include "platform/TcpSocket.h"

namespace torvalen::mail {

SMTPSettingsModel::SMTPSettingsModel(SMTPClient& client) : client_(client) {}

void SMTPSettingsModel::ensureCreated() {
    if (created_) return;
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
    applyAuthState(chkUseAuth_ == 1);
    emit controlsChanged();
}

void SMTPSettingsModel::destroy() {
    if (!created_) return;
    created_ = false;
    chkEnableSMTP_ = 0;
    chkUseAuth_ = 0;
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
    client_.Subject = QLatin1String(product::kProductName) + QStringLiteral(" test message");
    const platform::TcpSocket socket;
    client_.Message = testMessage(socket.LocalHostName(), socket.LocalIP());
    client_.Send(QString());
}

QString SMTPSettingsModel::testMessage(const QString& hostName, const QString& ipAddress) {
    return QStringLiteral("This is a test message from %1v%2.%3.%4\r\nresiding at %5(%6)")
        .arg(QLatin1String(product::kProductName))
        .arg(product::kVersionMajor)
        .arg(product::kVersionMinor)
        .arg(product::kVersionRevision)
        .arg(hostName, ipAddress);
}

bool SMTPSettingsModel::keepFittingNumber(QString& box, qint16 member) {
    if (core::toInt16(core::numericValue(box))) return false;
    box = QString::number(member);
    return true;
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
    if (changed) emit controlsChanged();
}

void SMTPSettingsModel::setChkEnableSMTP(int value) {
    chkEnableSMTP_ = value;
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
