// Scenes of the setup window and the resource edit dialog for the user guide.

#include <QFile>

#include "ui/addedit.h"
#include "ui/frmAgentSettings.h"
#include "ui/frmSetup.h"
#include "ui/screenshots/Screenshots.h"
#include "ui_addedit.h"
#include "ui_frmSetup.h"

namespace {

using torvalen::ui::screenshots::ScreenshotStage;

// An installation an administrator has set up: four resources and a default alert level of
// 500 MB, the service installed and stopped, a poll run by hand: one share in alert, one not
// measured yet.
void setUpInstallation(ScreenshotStage& stage) {
    torvalen::core::AgentContext& ctx = stage.parts().ctx;
    ctx.settings.SettingWrite("TORVALEN", "WebPort", 8080);
    ctx.settings.SettingWrite("TORVALEN", "NetPort", 8111);
    ctx.settings.SettingWrite("TORVALEN", "PollInterval", 300);
    ctx.settings.SettingWrite("TORVALEN", "DefAlertMB", true);
    ctx.settings.SettingWrite("TORVALEN", "DefAlertValue", 500);
    QFile list(stage.folder() + "/Torvalen.unc");
    list.open(QIODevice::WriteOnly);
    list.write(
        "\"/{CR}Root file system{CR}2048\"\r\n"
        "\"/srv/backup{CR}Nightly backups{CR}10240\"\r\n"
        "\"\\\\fileserver\\projects{CR}Project share{CR}4096\"\r\n"
        "\"\\\\nas01\\archive{CR}Archive on the NAS{CR}500\"\r\n");
    list.close();
    ctx.config.ConfigLoad();
    stage.parts().form.InstallService();
}

void measured(ScreenshotStage& stage, const QString& unc, qint32 freeMB) {
    torvalen::core::ResourceTable& table = stage.parts().ctx.Resources;
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).UNC == unc)
            table.ResourceUpdate(i, freeMB, unc, table.at(i).Description, table.at(i).AlertLevel);
    }
}

}  // namespace

TORVALEN_SCREENSHOT(setup_window) {
    setUpInstallation(stage);
    auto window = std::make_unique<torvalen::ui::frmSetup>(stage.parts());
    measured(stage, "/", 48213);
    measured(stage, "/srv/backup", 7310);  // in alert: at or below 10240
    measured(stage, "\\\\fileserver\\projects", 182455);
    // The last poll found the project share filling up: forecast to be full within the
    // ForecastAlertDays of the installation, so its free cell is marked.
    torvalen::core::AgentContext& ctx = stage.parts().ctx;
    ctx.config.ForecastAlertDays = 7;
    torvalen::core::ResourceReading filling;
    filling.unc = "\\\\fileserver\\projects";
    filling.currentMB = 182455;
    filling.fullSeconds = 3.5 * 86400;
    filling.inodes = 4194304;
    filling.inodesFree = 3145728;
    ctx.lastCycle.resources = {filling};
    ctx.setup.takeCycleMarks();
    window->actions().Timer1_Timer();
    window->actions().tmrRunning_Timer();
    window->form().Grid1->selectRow(1);
    return window;
}

TORVALEN_SCREENSHOT(agent_settings) {
    setUpInstallation(stage);
    torvalen::core::AgentContext& ctx = stage.parts().ctx;
    const std::pair<const char*, QString> settings[] = {
        {"MetricsPort", QStringLiteral("9100")},
        {"ListenAddress", QStringLiteral("192.0.2.10 127.0.0.1")},
        {"AllowedClients", QStringLiteral("192.0.2.0/24, 127.0.0.1")},
        {"MetricsTLSCert", QStringLiteral("/etc/torvalen/metrics.crt")},
        {"MetricsTLSKey", QStringLiteral("/etc/torvalen/metrics.key")},
        {"MetricsUsers", QStringLiteral("prometheus:$y$j9T$MAHEPnyrJ1ZrkEJ8yAUXP/$") +
                             QStringLiteral("4SMRzqU1o9LLLhKX6.Lw2VAhqR9XUyzuIpA4dCoFNv9")},
        {"ForecastHours", QStringLiteral("72")},
        {"ForecastAlertDays", QStringLiteral("7")},
        {"InodeAlertPercent", QStringLiteral("5")},
    };
    for (const auto& [key, value] : settings)
        ctx.settings.SettingWrite("TORVALEN", QLatin1String(key), value);
    ctx.config.ConfigLoad();
    return std::make_unique<torvalen::ui::frmAgentSettings>(ctx);
}

TORVALEN_SCREENSHOT(edit_dialog_add) {
    setUpInstallation(stage);
    auto dialog = std::make_unique<torvalen::ui::addedit>(stage.parts());
    dialog->prepare("Add new UNC", 0);
    dialog->form().txtUNC->setText("\\\\fileserver\\scans");
    dialog->form().txtDescription->setText("Scanned documents");
    return dialog;
}

TORVALEN_SCREENSHOT(edit_dialog_edit) {
    setUpInstallation(stage);
    auto dialog = std::make_unique<torvalen::ui::addedit>(stage.parts());
    dialog->prepare("Edit", 2);
    return dialog;
}
