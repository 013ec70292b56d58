#pragma once

#include <QDialog>
#include <QList>
#include <memory>

class QLineEdit;

namespace Ui {
class SMTPSettingsDialog;
}

namespace torvalen::mail {
class SMTPClient;
class SMTPSettingsModel;
}  // namespace torvalen::mail

namespace torvalen::ui {

// The "SMTP Settings" window of the mail component: a view of the mail settings' controls
// (mail::SMTPSettingsModel), which hold the state and run every handler. Edits go to the model
// as they are typed; the model's changes (loads, check-box clicks, numbers shown again) come
// back through its controlsChanged signal. Closing the window by OK, Cancel, Esc or the window
// manager discards the model's controls, so the next opening loads the stored settings again.
class SMTPSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Shows the dialog modally over `owner` (the setup window) and returns when it has been
    // closed. The first opening shows the controls as the last load filled them; later
    // openings create and load them anew.
    static void Config(mail::SMTPClient& client, QWidget* owner);

    // A dialog over the controls of `model`, which must exist (ensureCreated).
    explicit SMTPSettingsDialog(mail::SMTPSettingsModel& model, QWidget* owner = nullptr);
    ~SMTPSettingsDialog() override;

    // Esc and the window manager's close: Cancel.
    void reject() override;

private:
    struct TextBinding {
        QLineEdit* box;
        QString* text;
    };

    void showModel();
    void cmdOKClick();
    void cmdCancelClick();
    void cmdSendTestClick();

    std::unique_ptr<Ui::SMTPSettingsDialog> ui_;
    mail::SMTPSettingsModel& model_;
    QList<TextBinding> texts_;
    bool showing_ = false;  // the widgets are being set from the model
    bool sending_ = false;  // a test message is on its way; the buttons wait for it
};

}  // namespace torvalen::ui
