// The mail settings dialog as an administrator fills it in: plain with the defaults, and with
// authentication, required TLS, a reminder interval and recovery notices.

#include "ui/SMTPSettingsDialog.h"
#include "ui/screenshots/Screenshots.h"

namespace {

// Stores one scene's SMTP settings as an administrator would and returns the settings dialog on
// the client's form. `withAuthentication` picks port 587 instead of 25, required TLS, a relay
// user, a CA file, recovery notices and 60-minute reminders. Without it, those strings stay empty
// and the reminders are 0.
std::unique_ptr<QWidget> mailDialog(torvalen::ui::screenshots::ScreenshotStage& stage,
                                    bool withAuthentication) {
    torvalen::core::AgentContext& ctx = stage.parts().ctx;
    const QString section = QStringLiteral("SMTP");
    const std::pair<const char*, QString> settings[] = {
        {"Enabled", QStringLiteral("True")},
        {"MailServer", QStringLiteral("mail.example.org")},
        {"FromName", QStringLiteral("Torvalen on fs1")},
        {"FromAddress", QStringLiteral("torvalen@example.org")},
        {"ToName", QStringLiteral("Operations")},
        {"ToAddress", QStringLiteral("ops@example.org")},
        {"Organization", QStringLiteral("Example Org")},
        {"Priority", QStringLiteral("2")},
        {"SMTPPort", withAuthentication ? QStringLiteral("587") : QStringLiteral("25")},
        {"RequiresAuth", withAuthentication ? QStringLiteral("True") : QStringLiteral("False")},
        {"RelayUser", withAuthentication ? QStringLiteral("torvalen") : QString()},
        {"TLS", withAuthentication ? QStringLiteral("Required") : QStringLiteral("Opportunistic")},
        {"CAFile", withAuthentication ? QStringLiteral("/etc/ssl/example-ca.pem") : QString()},
        {"RecoveryNotice", withAuthentication ? QStringLiteral("True") : QStringLiteral("False")},
        {"ReminderMinutes", withAuthentication ? QStringLiteral("60") : QStringLiteral("0")},
    };
    // The keys are plain literals, so QLatin1String wraps them without conversion.
    for (const auto& [key, value] : settings)
        ctx.settings.SettingWrite(section, QLatin1String(key), value);
    torvalen::mail::SMTPClient& client = stage.parts().mail.client();
    // The relay password is not among the written settings. It is saved through the form, which is
    // created for that and destroyed again before the load below.
    if (withAuthentication) {
        client.form().ensureCreated();
        client.form().txtRelayPassword = QStringLiteral("example password");
        client.SMTPSettingsSave();
        client.form().destroy();
    }
    // The settings load at start-up creates the dialog's controls; the dialog shows them.
    ctx.config.ConfigLoad();
    // The widget is returned unshown; the stage renders it.
    return std::make_unique<torvalen::ui::SMTPSettingsDialog>(client.form());
}

}  // namespace

// Registered as "mail-settings", since addScene turns '_' into '-'.
TORVALEN_SCREENSHOT(mail_settings) {
    return mailDialog(stage, false);
}

// Registered as "mail-settings-authentication".
TORVALEN_SCREENSHOT(mail_settings_authentication) {
    return mailDialog(stage, true);
}
