/*
 * Drives the resource edit dialog over the shared agent context. prepare copies a table entry into
 * the fields and remembers its id; OK writes the fields back by that id or adds a new entry; Test
 * measures free space through the context's probe. The alert box is filtered to digits and re-read
 * on focus loss through alertNumber, which keeps alertShown_ as the fallback. Every close route
 * goes through done into closingSteps, which refreshes the grid and saves.
 */
#include "ui/addedit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>

#include "core/Convert.h"
#include "platform/ProductInfo.h"
#include "service/AgentParts.h"
#include "ui/FormUnits.h"
#include "ui/TypedKeys.h"
#include "ui_addedit.h"

namespace torvalen::ui {

namespace {

// Keys typed into the alert box: digits and backspace reach it, the dialog's keys pass.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

}  // namespace

addedit::addedit(service::AgentParts& parts, QWidget* parent)
    : QDialog(parent), parts_(parts), ui_(std::make_unique<Ui::addedit>()) {
    ui_->setupUi(this);
    // A fixed-size tool window without minimise and maximise buttons, not in the taskbar.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    setFont(defaultFormFont());
    fitLabelsToText(this);
    setWindowIcon(applicationIcon());
    // The dialog handles the alert box's keys and focus loss itself; see eventFilter.
    ui_->txtAlert->installEventFilter(this);
    connect(ui_->cmdOK, &QPushButton::clicked, this, &addedit::cmdOK_Click);
    connect(ui_->cmdTest, &QPushButton::clicked, this, &addedit::cmdTest_Click);
    connect(ui_->btnCancel, &QPushButton::clicked, this, &addedit::btnCancel_Click);
}

addedit::~addedit() = default;

bool addedit::prepare(const QString& caption, int index) {
    setWindowTitle(caption);
    core::AgentContext& ctx = parts_.ctx;
    if (index < 0 || index > ctx.Resources.count()) {
        // Runs the closing steps even though nothing was shown, so the grid is still refreshed and
        // the configuration saved.
        closingSteps();
        return false;
    }
    const core::ResourceEntry& entry = ctx.Resources.at(index);
    entryId_ = ctx.Resources.idAt(index);
    entryUnc_ = entry.UNC;
    ui_->txtUNC->setText(entry.UNC);
    // While adding (index 0), the box starts with the configured level for new resources rather
    // than entry 0's own level.
    alertShown_ = index == 0 ? ctx.config.newResourceAlertLevel() : entry.AlertLevel;
    ui_->txtAlert->setText(QString::number(alertShown_));
    ui_->txtDescription->setText(entry.Description);
    return true;
}

void addedit::Init(const QString& caption, int index) {
    if (!prepare(caption, index)) return;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    exec();
}

qint32 addedit::alertNumber() {
    // An empty result means the text gave no 32-bit value; for example "99999999999" brings back
    // the last level that fitted.
    const auto value = core::toInt32(core::numericValue(ui_->txtAlert->text()));
    if (!value) {
        ui_->txtAlert->setText(QString::number(alertShown_));
        return alertShown_;
    }
    alertShown_ = *value;
    return *value;
}

QString addedit::testResultText(qint32 freeMB, const QLocale& locale) {
    return core::FreeSpaceProbe::testResultText(freeMB, locale);
}

void addedit::cmdOK_Click() {
    if (testing_) return;
    core::ResourceTable& table = parts_.ctx.Resources;
    const QString unc = ui_->txtUNC->text();
    const QString description = ui_->txtDescription->text();
    const qint32 alert = alertNumber();
    // The caption chooses the mode; any other caption writes nothing but still closes the dialog.
    if (windowTitle() == QLatin1String("Add new UNC"))
        table.ResourceAdd(unc, description, alert);
    else if (windowTitle() == QLatin1String("Edit") && entryId_ != 0) {
        // The entry opened, wherever it stands now. Should it have left the table meanwhile,
        // what the user typed is added rather than lost.
        if (const int index = table.indexOfId(entryId_))
            table.ResourceUpdate(index, std::nullopt, unc, description, alert);
        else
            table.ResourceAdd(unc.isEmpty() ? entryUnc_ : unc, description, alert);
    }
    done(QDialog::Accepted);
}

void addedit::cmdTest_Click() {
    if (testing_) return;
    testing_ = true;
    // The measurement runs off this thread with its time-out; meanwhile the dialog keeps
    // painting and CANCEL still works.
    ui_->cmdTest->setEnabled(false);
    ui_->cmdOK->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Events run during the probe and the dialog may be destroyed meanwhile; the guarded pointer
    // tells whether members may still be touched afterwards.
    const QPointer<addedit> alive(this);
    const qint32 freeMB = parts_.ctx.probe.FreeSpaceMB(ui_->txtUNC->text());
    // The cursor is restored before the check, so the wait cursor never outlives the dialog.
    QApplication::restoreOverrideCursor();
    if (!alive) return;
    testing_ = false;
    ui_->cmdTest->setEnabled(true);
    ui_->cmdOK->setEnabled(true);
    if (closed_) return;  // closed while measuring: nobody waits for the answer
    QMessageBox box(QMessageBox::NoIcon, QLatin1String(product::kAppTitle), testResultText(freeMB),
                    QMessageBox::Ok, this);
    box.exec();
}

void addedit::btnCancel_Click() {
    done(QDialog::Rejected);
}

void addedit::closingSteps() {
    // Runs once only, whichever of prepare's failure path or the close routes gets here first.
    if (closed_) return;
    closed_ = true;
    core::AgentContext& ctx = parts_.ctx;
    ctx.setup.RefreshGrid();
    ctx.setup.save();
}

// Every close route, including Esc and the close button, ends in done, so the grid refresh and
// save happen here.
void addedit::done(int result) {
    closingSteps();
    QDialog::done(result);
}

bool addedit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->txtAlert) {
        if (event->type() == QEvent::KeyPress &&
            !acceptedTypedKey(*static_cast<QKeyEvent*>(event), true, isDigit))
            return true;
        // Leaving the box normalises its text, bringing back the last valid level if the typed one
        // did not fit.
        if (event->type() == QEvent::FocusOut) alertNumber();
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace torvalen::ui
