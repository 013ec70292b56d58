/*
 * Builds a settings dialog over core::AgentSettingsModel. After load, each setting from
 * core::agentSettings is matched to a widget found by object name, shown from the model, and
 * written back to the model on every user change. Nothing is saved until OK calls save, which
 * either accepts the dialog or reports the refused values while leaving it open.
 */
#include "ui/frmAgentSettings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "core/AgentContext.h"
#include "ui/DesignStyle.h"
#include "ui/FormUnits.h"
#include "ui_frmAgentSettings.h"

namespace torvalen::ui {

void frmAgentSettings::Config(core::AgentContext& ctx, QWidget* owner) {
    frmAgentSettings dialog(ctx, owner);
    dialog.exec();
}

frmAgentSettings::frmAgentSettings(core::AgentContext& ctx, QWidget* owner)
    : QDialog(owner), ui_(std::make_unique<Ui::frmAgentSettings>()), model_(ctx) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    setFont(defaultFormFont());
    fitLabelsToText(this);
    applyDesignStyle(this);

    // The model must be loaded before the loop reads model_.text for each widget.
    model_.load();
    for (const core::AgentSetting& s : core::agentSettings()) {
        const QString name = QLatin1String(s.name);
        if (s.kind == core::AgentSetting::Kind::Boolean) {
            QCheckBox* check = findChild<QCheckBox*>(QStringLiteral("chk") + name);
            // A setting with no matching widget in the form is skipped, not treated as an error.
            if (!check) continue;
            // Only the exact text "True" checks the box; any other text shows it unchecked.
            check->setChecked(model_.text(name) == QLatin1String("True"));
            connect(check, &QCheckBox::toggled, this, [this, name](bool on) {
                model_.setText(name, on ? QStringLiteral("True") : QStringLiteral("False"));
            });
            continue;
        }
        QLineEdit* edit = box(name);
        if (!edit) continue;
        edit->setText(model_.text(name));
        // textEdited fires only on user edits, so the setText above does not write back to the
        // model.
        connect(edit, &QLineEdit::textEdited, this,
                [this, name](const QString& text) { model_.setText(name, text); });
    }
    connect(ui_->cmdOK, &QPushButton::clicked, this, &frmAgentSettings::cmdOK_Click);
    // Cancel rejects without calling save, so nothing edited here is saved.
    connect(ui_->cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

frmAgentSettings::~frmAgentSettings() = default;

QLineEdit* frmAgentSettings::box(const QString& name) const {
    return findChild<QLineEdit*>(QStringLiteral("txt") + name);
}

void frmAgentSettings::cmdOK_Click() {
    QStringList problems;
    if (model_.save(&problems)) {
        accept();
        return;
    }
    // Refused values are named as `torvalen settings set` names them; a failed save is in the
    // status box already.
    const QString text =
        problems.isEmpty()
            ? QStringLiteral("The settings were not saved; the status box says why.")
            : problems.join(QLatin1Char('\n')) + QStringLiteral("\n\nNothing was saved.");
    QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box.exec();
}

}  // namespace torvalen::ui
