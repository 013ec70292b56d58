#include "mail/SMTPSettingsModel.h"

#include "mail/SMTPClient.h"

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
    client_.SMTPSettingsLoad();
    applyAuthState(chkUseAuth_ == 1);
    emit controlsChanged();
}

void SMTPSettingsModel::destroy() {
    if (!created_) return;
    created_ = false;
    chkEnableSMTP_ = 0;
    chkUseAuth_ = 0;
    for (QString* box : {&txtMailServer, &txtFROMName, &txtFROMAddress, &txtTOName, &txtTOAddress,
                         &txtRecieptName, &txtRecieptAddress, &txtOrganization, &txtSMTPPort,
                         &txtTimeOut, &txtRelayUser, &txtRelayPassword, &txtRetries}) {
        box->clear();
    }
    priorities_.clear();
    cmbPriorityIndex = -1;
    authEnabled_ = false;
    emit controlsChanged();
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
