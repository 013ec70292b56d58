#include "ui/frmSetup.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <cmath>

#include "service/AgentParts.h"
#include "ui/DesignStyle.h"
#include "ui/FormUnits.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/TypedKeys.h"
#include "ui/addedit.h"
#include "ui/frmURLBrowser.h"
#include "ui_frmSetup.h"

namespace torvalen::ui {

namespace {

// Grid column 0 is 3000 twips wide; columns 1 and 2 share the rest but 330 twips, a half twip
// going to the even neighbour (681 twips each for the grid's width in the form).
constexpr int kGridWidthTwips = 4692;
constexpr int kColumn0Twips = 3000;
constexpr int kRowHeightTwips = 240;

int numberColumnTwips() {
    return static_cast<int>(std::nearbyint((kGridWidthTwips - kColumn0Twips - 330) / 2.0));
}

}  // namespace

frmSetup::frmSetup(service::AgentParts& parts, QWidget* parent)
    : QWidget(parent), parts_(parts), ui_(std::make_unique<Ui::frmSetup>()), actions_(parts) {
    ui_->setupUi(this);
    initResources();
    // Fixed single border without minimise and maximise buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    setWindowIcon(applicationIcon());
    applyDesignFonts();
    applyDesignStyle(this);

    // Picture1 holds the logo at its size; Frame1 takes the window's colour.
    ui_->Picture1->setPixmap(productLogo());
    ui_->Frame1->setAutoFillBackground(true);
    ui_->Frame1->setPalette(palette());
    ui_->lblProduct->setAttribute(Qt::WA_TranslucentBackground);
    // The status box has the colour of a button face, as a box that is only read.
    QPalette statusPalette = ui_->lblStatus->palette();
    statusPalette.setColor(QPalette::Base, statusPalette.color(QPalette::Button));
    ui_->lblStatus->setPalette(statusPalette);
    setUpGrid();

    serviceMenu_.setObjectName(QStringLiteral("ServiceMenu"));
    const char* const items[] = {"&Start", "&Pause", "&Continue", "&Stop"};
    for (int i = 0; i < 4; ++i) {
        QAction* item = serviceMenu_.addAction(QString::fromLatin1(items[i]));
        item->setObjectName(QStringLiteral("svcMenu_%1").arg(i));
        connect(item, &QAction::triggered, this, [this, i] { actions_.svcMenu_Click(i); });
    }

    connect(ui_->cmdState, &QPushButton::clicked, this, &frmSetup::cmdState_Click);
    connect(ui_->cmdInstall, &QPushButton::clicked, this, &frmSetup::cmdInstall_Click);
    connect(ui_->cmdOK, &QPushButton::clicked, this, &frmSetup::cmdOK_Click);
    connect(ui_->btnAdd, &QPushButton::clicked, this, &frmSetup::btnAdd_Click);
    connect(ui_->btnEdit, &QPushButton::clicked, this, &frmSetup::btnEdit_Click);
    connect(ui_->btnDelete, &QPushButton::clicked, this, &frmSetup::btnDelete_Click);
    connect(ui_->btnPoll, &QPushButton::clicked, this, &frmSetup::btnPoll_Click);
    connect(ui_->cmdConfigEmail, &QPushButton::clicked, this, &frmSetup::cmdConfigEmail_Click);
    connect(ui_->cmdURLBrowse, &QPushButton::clicked, this, &frmSetup::cmdURLBrowse_Click);
    connect(ui_->Grid1, &QTableWidget::cellDoubleClicked, this, [this] { btnEdit_Click(); });

    // Config E-Mail shows the mail component's settings dialog.
    mailSettingsDialog_ = [this](QWidget* owner) {
        SMTPSettingsDialog::Config(parts_.mail.client(), owner);
    };
    // The browse button shows the network browser of this window.
    resourceBrowser_ = [this](QWidget* owner) { frmURLBrowser::showFor(parts_.ctx, owner); };

    bindFields();
    core::SetupModel& setup = parts_.ctx.setup;
    connect(&setup, &core::SetupModel::gridChanged, this, &frmSetup::showGrid);
    connect(&setup, &core::SetupModel::rowChanged, this, &frmSetup::showGridRow);
    connect(&setup, &core::SetupModel::statusChanged, this, &frmSetup::showStatus);
    connect(&setup, &core::SetupModel::captionChanged, this,
            [this] { setWindowTitle(parts_.ctx.setup.caption()); });
    connect(&actions_, &SetupActions::buttonsChanged, this, &frmSetup::showButtons);

    showFields();
    showGrid();
    showStatus();
    showButtons();
    if (setup.caption() != QLatin1String("Setup")) setWindowTitle(setup.caption());
}

frmSetup::~frmSetup() = default;

QRadioButton* frmSetup::optDefAlerttype(int index) const {
    return index == 0 ? ui_->optDefAlerttype_0 : ui_->optDefAlerttype_1;
}

void frmSetup::applyDesignFonts() {
    setFont(defaultFormFont());
    const QFont small = designFont(QStringLiteral("Arial"), 8.25);
    for (QWidget* w :
         {static_cast<QWidget*>(ui_->btnAdd), static_cast<QWidget*>(ui_->btnEdit),
          static_cast<QWidget*>(ui_->btnDelete), static_cast<QWidget*>(ui_->cmdURLBrowse)}) {
        w->setFont(small);
    }
    ui_->lblProduct->setFont(designFont(QStringLiteral("Arial"), 9.75, true));
    // Labels sized to their text keep their place.
    ui_->lblProduct->adjustSize();
    ui_->Label3->adjustSize();
    ui_->Label5->adjustSize();
    fitLabelsToText(this);
}

void frmSetup::setUpGrid() {
    QTableWidget* grid = ui_->Grid1;
    grid->setRowCount(core::SetupModel::kMinGridRows);
    grid->setColumnWidth(0, twipsToPixels(kColumn0Twips));
    grid->setColumnWidth(1, twipsToPixels(numberColumnTwips()));
    grid->setColumnWidth(2, twipsToPixels(numberColumnTwips()));
    grid->verticalHeader()->setMinimumSectionSize(1);
    grid->verticalHeader()->setDefaultSectionSize(twipsToPixels(kRowHeightTwips));
    grid->horizontalHeader()->setStretchLastSection(false);
    grid->installEventFilter(this);
    // Mounted file systems WatchMounts added are read-only rows; this keeps them in the list.
    auto* keep = new QAction(QStringLiteral("&Keep in the list"), grid);
    keep->setObjectName(QStringLiteral("gridKeep"));
    connect(keep, &QAction::triggered, this, &frmSetup::keepSelected);
    grid->addAction(keep);
    grid->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void frmSetup::bindFields() {
    core::SetupModel& setup = parts_.ctx.setup;
    connect(ui_->txtInterval, &QLineEdit::textEdited, &setup, &core::SetupModel::setTxtInterval);
    connect(ui_->txtWebPort, &QLineEdit::textEdited, &setup, &core::SetupModel::setTxtWebPort);
    connect(ui_->txtNetPort, &QLineEdit::textEdited, &setup, &core::SetupModel::setTxtNetPort);
    connect(ui_->txtDefaultAlertLevel, &QLineEdit::textEdited, &setup,
            &core::SetupModel::setTxtDefaultAlertLevel);
    for (int i = 0; i < 2; ++i) {
        connect(optDefAlerttype(i), &QRadioButton::toggled, this, [this, i](bool on) {
            if (on) parts_.ctx.setup.setOptDefAlerttype(i);
        });
        optDefAlerttype(i)->installEventFilter(this);
    }
    for (QLineEdit* box :
         {ui_->txtInterval, ui_->txtWebPort, ui_->txtNetPort, ui_->txtDefaultAlertLevel}) {
        box->installEventFilter(this);
    }
    connect(&setup, &core::SetupModel::fieldsChanged, this, &frmSetup::showFields);
}

void frmSetup::showFields() {
    const core::SetupModel& setup = parts_.ctx.setup;
    const auto show = [](QLineEdit* box, const QString& text) {
        if (box->text() != text) box->setText(text);
    };
    show(ui_->txtInterval, setup.txtInterval());
    show(ui_->txtWebPort, setup.txtWebPort());
    show(ui_->txtNetPort, setup.txtNetPort());
    show(ui_->txtDefaultAlertLevel, setup.txtDefaultAlertLevel());
    optDefAlerttype(setup.optDefAlerttype())->setChecked(true);
    ui_->svcName->setText(setup.svcName());
    ui_->dspName->setText(setup.dspName());
}

void frmSetup::showGrid() {
    QTableWidget* grid = ui_->Grid1;
    const QStringList& rows = parts_.ctx.setup.gridRows();
    grid->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        showGridRow(r);
}

void frmSetup::showGridRow(int row) {
    QTableWidget* grid = ui_->Grid1;
    const QStringList& rows = parts_.ctx.setup.gridRows();
    if (row < 0 || row >= rows.size() || row >= grid->rowCount()) return;
    const QStringList cells = rows.at(row).split(QLatin1Char('\t'));
    // A discovered mount: shown in italics and grey, with the way to keep it.
    const bool discovered = cells.size() > 3 && cells.at(3) == QLatin1String("discovered");
    for (int c = 0; c < 3; ++c) {
        const QString text = c < cells.size() ? cells.at(c) : QString();
        QTableWidgetItem* item = grid->item(row, c);
        if (!item) {
            item = new QTableWidgetItem;
            // Numbers line up on the right, paths on the left.
            item->setTextAlignment(c == 0 ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                          : Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            grid->setItem(row, c, item);
        }
        if (item->text() != text) item->setText(text);
        if (item->font().italic() != discovered) {
            QFont f = item->font();
            f.setItalic(discovered);
            item->setFont(f);
            item->setForeground(discovered ? palette().brush(QPalette::Disabled, QPalette::Text)
                                           : QBrush());
            item->setToolTip(discovered ? QStringLiteral("A mounted file system WatchMounts "
                                                         "watches (not in the list); Edit or "
                                                         "the menu's Keep in the list keeps it")
                                        : QString());
        }
    }
}

void frmSetup::keepSelected() {
    QList<quint64> ids;
    for (const QTableWidgetSelectionRange& range : ui_->Grid1->selectedRanges())
        ids += parts_.ctx.setup.idsOfRows(range.topRow(), range.bottomRow());
    parts_.ctx.setup.keepEntries(ids);
}

void frmSetup::showStatus() {
    // The box only grows: append what is new instead of replacing the whole text.
    QString text = parts_.ctx.setup.lblStatus();
    QPlainTextEdit* box = ui_->lblStatus;
    if (text.size() < statusShown_) {
        box->clear();
        statusShown_ = 0;
    }
    QString added = text.mid(statusShown_);
    statusShown_ = text.size();
    if (added.isEmpty()) return;
    added.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (added.endsWith(QLatin1Char('\n'))) added.chop(1);
    box->appendPlainText(added);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

void frmSetup::showButtons() {
    if (ui_->cmdState->text() != actions_.cmdStateCaption())
        ui_->cmdState->setText(actions_.cmdStateCaption());
    if (ui_->cmdInstall->text() != actions_.cmdInstallCaption())
        ui_->cmdInstall->setText(actions_.cmdInstallCaption());
    ui_->cmdState->setEnabled(actions_.cmdStateEnabled());
}

void frmSetup::focusPC() {
    ui_->PC->setFocus(Qt::OtherFocusReason);
}

void frmSetup::ShowSetupWindow() {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    raise();
    activateWindow();
    if (shownOnce_) return;
    shownOnce_ = true;
    const QString problem = parts_.ctx.setup.checkWriteAccess();
    if (problem.isEmpty()) return;
    if (parts_.ctx.setup.noAccess()) {
        // Nothing may pretend to be the settings or act on them: the status box says why, and
        // OK closes the window.
        for (QWidget* w :
             {static_cast<QWidget*>(ui_->Frame2), static_cast<QWidget*>(ui_->Frame3),
              static_cast<QWidget*>(ui_->Grid1), static_cast<QWidget*>(ui_->btnAdd),
              static_cast<QWidget*>(ui_->btnEdit), static_cast<QWidget*>(ui_->btnDelete),
              static_cast<QWidget*>(ui_->cmdURLBrowse), static_cast<QWidget*>(ui_->cmdInstall)}) {
            w->setEnabled(false);
        }
    }
    parts_.ctx.LogStatus(problem);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Torvalen"), problem, QMessageBox::Ok,
                    this);
    box.exec();
}

void frmSetup::cmdState_Click() {
    if (ui_->cmdState->text().isEmpty()) return;
    // At the mouse when it is over the button, else (keyboard) below the button.
    QPoint at = QCursor::pos();
    if (!ui_->cmdState->rect().contains(ui_->cmdState->mapFromGlobal(at)))
        at = ui_->cmdState->mapToGlobal(ui_->cmdState->rect().bottomLeft());
    serviceMenu_.popup(at);
    connect(&serviceMenu_, &QMenu::aboutToHide, this, &frmSetup::focusPC, Qt::SingleShotConnection);
}

void frmSetup::cmdInstall_Click() {
    if (actions_.cmdInstall_Click() == SetupActions::InstallOutcome::StopFailed) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Service Manager"),
                        QStringLiteral("Error closing service - please check service manager"),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    focusPC();
}

void frmSetup::cmdOK_Click() {
    const bool close = actions_.cmdOK_Click();
    focusPC();
    if (close) this->close();
}

void frmSetup::openEditDialog(const QString& caption, int index) {
    addedit dialog(parts_, this);
    dialog.Init(caption, index);
    focusPC();
}

void frmSetup::btnAdd_Click() {
    openEditDialog(QStringLiteral("Add new UNC"), 0);
}

void frmSetup::btnEdit_Click() {
    // The entry the current row shows; the dialog keeps to it while it is open.
    const int row = ui_->Grid1->currentRow();
    int index = parts_.ctx.setup.indexOfRow(row);
    if (index == 0) {
        showNoSelection();
        return;
    }
    if (parts_.ctx.setup.rowDiscovered(row)) {
        // Read-only until it is kept in the list; then its alert level is its own to edit.
        const quint64 id = parts_.ctx.Resources.idAt(index);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Torvalen"),
                        core::SetupModel::keepQuestion(parts_.ctx.Resources.at(index).UNC),
                        QMessageBox::Yes | QMessageBox::No, this);
        if (box.exec() != QMessageBox::Yes || !parts_.ctx.setup.keepEntries({id})) return;
        index = parts_.ctx.Resources.indexOfId(id);
        if (index == 0) return;
    }
    openEditDialog(QStringLiteral("Edit"), index);
}

void frmSetup::showNoSelection() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Torvalen"),
                    core::SetupModel::noSelectionText(), QMessageBox::Ok, this);
    box.exec();
    focusPC();
}

void frmSetup::btnDelete_Click() {
    QTableWidget* grid = ui_->Grid1;
    // r is the current row, s the other end of the selection that holds it. Read before the
    // grid takes the focus, which would make its first row current when none is.
    const int r = grid->currentRow();
    grid->setFocus(Qt::OtherFocusReason);
    if (r < 0) {
        showNoSelection();
        return;
    }
    int s = r;
    for (const QTableWidgetSelectionRange& range : grid->selectedRanges()) {
        if (r < range.topRow() || r > range.bottomRow()) continue;
        s = r == range.topRow() ? range.bottomRow() : range.topRow();
        break;
    }
    // The entries shown now are deleted, wherever they stand once the question is answered
    // (the network browser may add entries meanwhile, and the grid's refresh sorts them in).
    const QList<quint64> chosen = parts_.ctx.setup.idsOfRows(r, s);
    if (chosen.isEmpty()) {
        showNoSelection();
        return;
    }
    bool onlyDiscovered = true;
    for (int row = qMin(r, s); row <= qMax(r, s) && onlyDiscovered; ++row)
        onlyDiscovered =
            parts_.ctx.setup.indexOfRow(row) == 0 || parts_.ctx.setup.rowDiscovered(row);
    if (onlyDiscovered) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Torvalen"),
                        core::SetupModel::discoveredNotDeletedText(), QMessageBox::Ok, this);
        box.exec();
        focusPC();
        return;
    }
    const int n = qAbs(r - s) + 1;
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Delete???"),
                    core::SetupModel::deleteQuestion(n), QMessageBox::Yes | QMessageBox::No, this);
    if (box.exec() != QMessageBox::Yes) return;
    parts_.ctx.setup.deleteEntries(chosen);
    focusPC();
}

void frmSetup::btnPoll_Click() {
    ui_->Grid1->setFocus(Qt::OtherFocusReason);
    actions_.btnPoll_Click();
    focusPC();
}

void frmSetup::cmdConfigEmail_Click() {
    if (mailSettingsDialog_) mailSettingsDialog_(this);
    focusPC();
}

void frmSetup::cmdURLBrowse_Click() {
    if (resourceBrowser_) resourceBrowser_(this);
    focusPC();
}

bool frmSetup::eventFilter(QObject* watched, QEvent* event) {
    core::SetupModel& setup = parts_.ctx.setup;
    if (event->type() == QEvent::FocusOut) {
        if (watched == ui_->txtInterval) setup.txtIntervalLostFocus();
        if (watched == ui_->txtWebPort) setup.txtWebPortLostFocus();
        if (watched == ui_->txtNetPort) setup.txtNetPortLostFocus();
        if (watched == ui_->txtDefaultAlertLevel) setup.txtDefaultAlertLevelLostFocus();
        if (watched == ui_->optDefAlerttype_0 || watched == ui_->optDefAlerttype_1)
            setup.optDefAlerttypeLostFocus();
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == ui_->txtDefaultAlertLevel &&
            !acceptedTypedKey(*key, false, core::SetupModel::acceptDefaultAlertKey))
            return true;
        if (watched == ui_->Grid1) {
            // Keyboard use of the grid: Enter edits, Delete deletes, Insert adds.
            switch (key->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                    btnEdit_Click();
                    return true;
                case Qt::Key_Delete:
                    btnDelete_Click();
                    return true;
                case Qt::Key_Insert:
                    btnAdd_Click();
                    return true;
                default:
                    break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void frmSetup::closeEvent(QCloseEvent* event) {
    event->accept();
    QWidget::closeEvent(event);
    if (onClosed_) onClosed_();
}

}  // namespace torvalen::ui
