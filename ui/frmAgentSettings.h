#pragma once

#include <QDialog>
#include <memory>

#include "core/AgentSettings.h"

class QLineEdit;

namespace Ui {
class frmAgentSettings;
}

namespace torvalen::ui {

// The "Agent Settings" dialog: every "TORVALEN" setting that no field of the setup window
// holds (core::agentSettings), one text box each, named "txt" + the setting's name (a check
// box "chk" + the name for a True/False setting). A view of
// core::AgentSettingsModel: OK checks every box with the rules of `torvalen settings set` and,
// when all are taken, saves with the setup program's save and closes; a refused value is named
// in a message box (as the command names it) and the dialog stays open with nothing saved.
// Cancel and Esc save nothing.
class frmAgentSettings : public QDialog {
    Q_OBJECT
public:
    // Shows the dialog modally over `owner` (the setup window) and returns when it has closed.
    static void Config(core::AgentContext& ctx, QWidget* owner);

    explicit frmAgentSettings(core::AgentContext& ctx, QWidget* owner = nullptr);
    ~frmAgentSettings() override;

    Ui::frmAgentSettings& form() { return *ui_; }
    // The text box of the setting `name` (null for a check box).
    QLineEdit* box(const QString& name) const;

    void cmdOK_Click();

private:
    std::unique_ptr<Ui::frmAgentSettings> ui_;
    core::AgentSettingsModel model_;
};

}  // namespace torvalen::ui
