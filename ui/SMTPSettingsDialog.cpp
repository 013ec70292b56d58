/*
 * Shows the SMTP settings window as a view over a mail::SMTPSettingsModel. Edits in the widgets
 * are written into the model's strings and fields as they happen, and showModel copies the model
 * back into the widgets whenever the model emits controlsChanged. The showing_ flag keeps the
 * combo boxes' index signals, which fire while showModel refills them, from writing back into the
 * model. The sending_ flag blocks OK, Cancel and a second test while a test message is being sent.
 * Config creates the model's controls, runs the dialog modally and destroys the controls
 * afterwards.
 */
#include "ui/SMTPSettingsDialog.h"

#include <QApplication>
#include <QProxyStyle>

#include "mail/SMTPClient.h"
#include "mail/SMTPSettingsModel.h"
#include "ui/DesignStyle.h"
#include "ui/FormFuncs.h"
#include "ui/FormUnits.h"
#include "ui_SMTPSettingsDialog.h"

namespace torvalen::ui {

namespace {

// The password box shows a "*" for every character, whatever the style's own choice.
class AsteriskPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Returning the character code replaces the platform style's own mask character; every
        // other hint goes to the base style unchanged.
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

void SMTPSettingsDialog::Config(mail::SMTPClient& client, QWidget* owner) {
    mail::SMTPSettingsModel& model = client.form();
    // The constructor requires the model's controls to exist, so they are created before the
    // dialog is built.
    model.ensureCreated();
    SMTPSettingsDialog dialog(model, owner);
    dialog.exec();
    // However the window went, its controls go with it.
    model.destroy();
}

SMTPSettingsDialog::SMTPSettingsDialog(mail::SMTPSettingsModel& model, QWidget* owner)
    : QDialog(owner), ui_(std::make_unique<Ui::SMTPSettingsDialog>()), model_(model) {
    ui_->setupUi(this);
    // A fixed tool window without system menu or close button, kept out of the taskbar.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(size());
    setFont(defaultFormFont());
    const QFont buttonFont = designFont(QStringLiteral("MS Sans Serif"), 8.25, true);
    for (QPushButton* button : {ui_->cmdCancel, ui_->cmdSendTest, ui_->cmdOK})
        button->setFont(buttonFont);
    auto* passwordStyle = new AsteriskPasswordStyle;
    // QWidget::setStyle does not take ownership, so giving the style the dialog as parent frees it
    // together with the dialog.
    passwordStyle->setParent(this);
    ui_->txtRelayPassword->setStyle(passwordStyle);
    // One character more than a password may have, so that a longer one pasted is refused on
    // saving instead of being cut to fit.
    ui_->txtRelayPassword->setMaxLength(mail::SMTPClient::kMaxRelayPassword + 1);
    applyDesignStyle(this);

    // Each pair ties a box to the model string it edits. showModel walks the same list to write
    // the strings back into the boxes.
    texts_ = {{ui_->txtMailServer, &model_.txtMailServer},
              {ui_->txtFROMName, &model_.txtFROMName},
              {ui_->txtFROMAddress, &model_.txtFROMAddress},
              {ui_->txtTOName, &model_.txtTOName},
              {ui_->txtTOAddress, &model_.txtTOAddress},
              {ui_->txtRecieptName, &model_.txtRecieptName},
              {ui_->txtRecieptAddress, &model_.txtRecieptAddress},
              {ui_->txtOrganization, &model_.txtOrganization},
              {ui_->txtSMTPPort, &model_.txtSMTPPort},
              {ui_->txtTimeOut, &model_.txtTimeOut},
              {ui_->txtRelayUser, &model_.txtRelayUser},
              {ui_->txtRelayPassword, &model_.txtRelayPassword},
              {ui_->txtRetries, &model_.txtRetries},
              {ui_->txtCAFile, &model_.txtCAFile},
              {ui_->txtReminderMinutes, &model_.txtReminderMinutes}};
    for (const TextBinding& b : texts_) {
        QString* text = b.text;
        // textEdited fires only for user edits, never for setText, so showModel's own updates are
        // not echoed back into the model.
        connect(b.box, &QLineEdit::textEdited, this,
                [text](const QString& typed) { *text = typed; });
    }
    using Box = mail::SMTPSettingsModel::NumberBox;
    const std::pair<QLineEdit*, Box> numbers[] = {{ui_->txtSMTPPort, Box::SMTPPort},
                                                  {ui_->txtTimeOut, Box::TimeOut},
                                                  {ui_->txtRetries, Box::Retries},
                                                  {ui_->txtReminderMinutes, Box::ReminderMinutes}};
    for (const auto& [box, which] : numbers) {
        // editingFinished fires on Return or when the box loses focus. The isCreated check keeps a
        // box that loses focus after the model's controls have been destroyed from reaching the
        // model.
        connect(box, &QLineEdit::editingFinished, this, [this, which] {
            if (model_.isCreated()) model_.numberBoxLeft(which);
        });
    }
    // clicked, unlike toggled, is not emitted by setChecked, so showModel setting the box does not
    // call the model back.
    connect(ui_->chkEnableSMTP, &QCheckBox::clicked, this,
            [this](bool checked) { model_.setChkEnableSMTP(checked ? 1 : 0); });
    connect(ui_->chkUseAuth, &QCheckBox::clicked, this,
            [this](bool checked) { model_.setChkUseAuth(checked ? 1 : 0); });
    // currentIndexChanged also fires on clear, addItem and setCurrentIndex inside showModel, hence
    // the showing_ check.
    connect(ui_->cmbPriority, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!showing_) model_.cmbPriorityIndex = index;
    });
    connect(ui_->cmbTLS, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!showing_) model_.cmbTLSIndex = index;
    });
    connect(ui_->chkRecoveryNotice, &QCheckBox::clicked, this,
            [this](bool checked) { model_.chkRecoveryNotice = checked ? 1 : 0; });
    connect(ui_->cmdOK, &QPushButton::clicked, this, &SMTPSettingsDialog::cmdOKClick);
    connect(ui_->cmdCancel, &QPushButton::clicked, this, &SMTPSettingsDialog::cmdCancelClick);
    connect(ui_->cmdSendTest, &QPushButton::clicked, this, &SMTPSettingsDialog::cmdSendTestClick);
    connect(&model_, &mail::SMTPSettingsModel::controlsChanged, this,
            &SMTPSettingsDialog::showModel);
    showModel();
    ui_->chkEnableSMTP->setFocus();
}

SMTPSettingsDialog::~SMTPSettingsDialog() = default;

void SMTPSettingsDialog::showModel() {
    // A closed dialog's controls are gone; the window keeps what it showed until it hides.
    if (!model_.isCreated()) return;
    showing_ = true;
    ui_->chkEnableSMTP->setChecked(model_.chkEnableSMTP() == 1);
    ui_->chkUseAuth->setChecked(model_.chkUseAuth() == 1);
    for (const TextBinding& b : texts_) {
        // Only a changed text is set, so the cursor of the box being typed in stays put.
        if (b.box->text() != *b.text) b.box->setText(*b.text);
    }
    QComboBox* priority = ui_->cmbPriority;
    const auto& entries = model_.cmbPriority();
    // The priority list is rebuilt only when a text or an item's data differs, or the counts
    // differ; the current index is set either way.
    bool sameList = priority->count() == entries.size();
    for (int i = 0; sameList && i < entries.size(); ++i)
        sameList = priority->itemText(i) == entries.at(i).text &&
                   priority->itemData(i).toInt() == entries.at(i).itemData;
    if (!sameList) {
        priority->clear();
        for (const auto& entry : entries)
            priority->addItem(entry.text, int(entry.itemData));
    }
    priority->setCurrentIndex(model_.cmbPriorityIndex);
    // The TLS list is rebuilt only when its number of entries differs from the model's list.
    if (ui_->cmbTLS->count() != model_.cmbTLS().size()) {
        ui_->cmbTLS->clear();
        ui_->cmbTLS->addItems(model_.cmbTLS());
    }
    ui_->cmbTLS->setCurrentIndex(model_.cmbTLSIndex);
    ui_->chkRecoveryNotice->setChecked(model_.chkRecoveryNotice == 1);
    EnableTaggedControls(*this, QStringLiteral("AUTH"), model_.authControlsEnabled());
    showing_ = false;
}

void SMTPSettingsDialog::cmdOKClick() {
    // While a test message is being sent, every button handler returns at once.
    if (sending_) return;
    model_.cmdOKClick();
    // accept, like QDialog::reject, ends exec() in Config, which then destroys the model's
    // controls.
    accept();
}

void SMTPSettingsDialog::cmdCancelClick() {
    if (sending_) return;
    model_.cmdCancelClick();
    // The base class's reject is called by name; a plain reject() would reach the override and
    // come back here.
    QDialog::reject();
}

void SMTPSettingsDialog::reject() {
    // Esc and the window manager's close thus take the Cancel button's path, including the
    // sending_ guard.
    cmdCancelClick();
}

void SMTPSettingsDialog::cmdSendTestClick() {
    if (sending_) return;
    // The session processes events while it waits; the buttons must not start a second one
    // or close the window under it.
    sending_ = true;
    for (QPushButton* button : {ui_->cmdCancel, ui_->cmdSendTest, ui_->cmdOK})
        button->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    model_.cmdSendTestClick();
    QApplication::restoreOverrideCursor();
    for (QPushButton* button : {ui_->cmdCancel, ui_->cmdSendTest, ui_->cmdOK})
        button->setEnabled(true);
    sending_ = false;
}

}  // namespace torvalen::ui
