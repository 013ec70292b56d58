#pragma once

#include <QMenu>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/SetupActions.h"

namespace Ui {
class frmSetup;
}

namespace torvalen::service {
class AgentParts;
}

class QLineEdit;
class QRadioButton;
class QTableWidget;

namespace torvalen::ui {

// The setup window: a view of the setup model (core::SetupModel: fields, grid, caption,
// status box) and of SetupActions (timers, service buttons, OK). Its layout is the form
// frmSetup.ui. Closing it by any route ends the program (`setOnClosed`); nothing is saved on
// that path except by OK.
class frmSetup : public QWidget {
    Q_OBJECT
public:
    explicit frmSetup(service::AgentParts& parts, QWidget* parent = nullptr);
    ~frmSetup() override;

    Ui::frmSetup& form() { return *ui_; }
    SetupActions& actions() { return actions_; }
    QMenu& ServiceMenu() { return serviceMenu_; }
    QRadioButton* optDefAlerttype(int index) const;

    // Shows the window centred on the screen. The first showing checks that this user can
    // write the installation and says so once (status box and message box) when not.
    void ShowSetupWindow();

    // Called once the window has closed: ends the program.
    void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
    // The mail settings dialog, shown modally over `owner`; by default `Config` of the mail
    // component (SMTPSettingsDialog).
    void setMailSettingsDialog(std::function<void(QWidget* owner)> show) {
        mailSettingsDialog_ = std::move(show);
    }
    // The network browser, shown as a modeless window owned by `owner`; by default the
    // browser of the context's network provider (frmURLBrowser).
    void setResourceBrowser(std::function<void(QWidget* owner)> show) {
        resourceBrowser_ = std::move(show);
    }

    // The agent settings dialog, shown modally over `owner`; by default frmAgentSettings.
    void setAgentSettingsDialog(std::function<void(QWidget* owner)> show) {
        agentSettingsDialog_ = std::move(show);
    }

    // Handlers of the controls, public so that the keyboard, the mouse and tests reach the
    // same code.
    void cmdState_Click();
    void cmdInstall_Click();
    void cmdOK_Click();
    void btnAdd_Click();
    void btnEdit_Click();
    void btnDelete_Click();
    void btnPoll_Click();
    // The grid's "Keep in the list" (its context menu): the discovered mounts selected become
    // listed resources.
    void keepSelected();
    void cmdConfigEmail_Click();
    void cmdURLBrowse_Click();
    void cmdAgentSettings_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void applyDesignFonts();
    void setUpGrid();
    void bindFields();
    void showFields();
    void showGrid();
    void showGridRow(int row);
    void showStatus();
    void showButtons();
    void focusPC();
    // The entries of the rows the user selected, in the grid's order; the padding rows below
    // the resources give none.
    QList<quint64> selectedIds() const;
    // Edit and delete with no resource in the current row: says so; nothing else happens.
    void showNoSelection();
    // Opens the resource edit dialog for table entry `index` (0: a new one).
    void openEditDialog(const QString& caption, int index);

    service::AgentParts& parts_;
    std::unique_ptr<Ui::frmSetup> ui_;
    SetupActions actions_;
    QMenu serviceMenu_;
    std::function<void()> onClosed_;
    std::function<void(QWidget*)> mailSettingsDialog_;
    std::function<void(QWidget*)> resourceBrowser_;
    std::function<void(QWidget*)> agentSettingsDialog_;
    qsizetype statusShown_ = 0;
    QList<quint64> shownIds_;  // the entry each resource row of the grid shows
    bool shownOnce_ = false;
};

}  // namespace torvalen::ui
