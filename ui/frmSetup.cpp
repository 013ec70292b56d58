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
#include <algorithm>
#include <cmath>

#include "service/AgentParts.h"
#include "ui/DesignStyle.h"
#include "ui/FormUnits.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/TypedKeys.h"
#include "ui/addedit.h"
#include "ui/frmAgentSettings.h"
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
    // Each item its own mnemonic: "S" starts, "t" stops.
    const char* const items[] = {"&Start", "&Pause", "&Continue", "S&top"};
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
    connect(ui_->cmdAgentSettings, &QPushButton::clicked, this, &frmSetup::cmdAgentSettings_Click);
    connect(ui_->Grid1, &QTableWidget::cellDoubleClicked, this, [this] { btnEdit_Click(); });

    // Config E-Mail shows the mail component's settings dialog.
    mailSettingsDialog_ = [this](QWidget* owner) {
        SMTPSettingsDialog::Config(parts_.mail.client(), owner);
    };
    agentSettingsDialog_ = [this](QWidget* owner) { frmAgentSettings::Config(parts_.ctx, owner); };
    // The browse button shows the network browser of this window.
    resourceBrowser_ = [this](QWidget* owner) { frmURLBrowser::showFor(parts_.ctx, owner); };

    bindFields();
    core::SetupModel& setup = parts_.ctx.setup;
    connect(&setup, &core::SetupModel::gridChanged, this, &frmSetup::showGrid);
    connect(&setup, &core::SetupModel::rowChanged, this, &frmSetup::showGridRow);
    connect(&setup, &core::SetupModel::statusChanged, this, &frmSetup::showStatus);
    connect(&parts_.ctx.pollCycle, &core::PollCycle::cycleFinished, &setup,
            &core::SetupModel::takeCycleMarks);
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
    const core::SetupModel& setup = parts_.ctx.setup;
    // The selection and the current row stay with the entries they showed, wherever the
    // refresh sorts them (the browser adds entries while the user works).
    QList<quint64> chosen;
    for (const QModelIndex& i : grid->selectionModel()->selectedIndexes()) {
        const quint64 id = shownIds_.value(i.row(), 0);
        if (id && !chosen.contains(id)) chosen << id;
    }
    const int currentRow = grid->currentRow();
    const int currentColumn = qMax(0, grid->currentColumn());
    const quint64 currentId = shownIds_.value(currentRow, 0);

    const QStringList& rows = setup.gridRows();
    grid->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        showGridRow(r);
    shownIds_.clear();
    for (int r = 0; r < rows.size() && setup.idOfRow(r); ++r)
        shownIds_ << setup.idOfRow(r);

    QItemSelection selection;
    for (const quint64 id : chosen) {
        const int r = setup.rowOfId(id);
        if (r >= 0) selection.select(grid->model()->index(r, 0), grid->model()->index(r, 2));
    }
    QItemSelectionModel* model = grid->selectionModel();
    if (currentId) {
        const int r = setup.rowOfId(currentId);
        model->setCurrentIndex(r >= 0 ? grid->model()->index(r, currentColumn) : QModelIndex(),
                               QItemSelectionModel::NoUpdate);
    }
    if (selection != model->selection())
        model->select(selection, QItemSelectionModel::ClearAndSelect);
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
    }
    // A resource the last cycle found in inode alert, or forecast to be full soon, does not
    // look healthy beside its free megabytes: its free cell is bold and red, and every cell
    // tells why. A discovered mount is in italics and grey, and tells how to keep it.
    const QString mark = parts_.ctx.setup.gridRowMark(row);
    QString tip = mark;
    if (discovered) {
        if (!tip.isEmpty()) tip += QLatin1Char('\n');
        tip += QStringLiteral(
            "A mounted file system WatchMounts watches (not in the list); Edit or the menu's "
            "Keep in the list keeps it");
    }
    for (int c = 0; c < 3; ++c) {
        QTableWidgetItem* item = grid->item(row, c);
        const bool marked = c == 1 && !mark.isEmpty();
        QFont font = grid->font();
        font.setItalic(discovered);
        font.setBold(marked);
        const QBrush brush = marked       ? QBrush(QColor(0xc0, 0, 0))
                             : discovered ? palette().brush(QPalette::Disabled, QPalette::Text)
                                          : QBrush();
        if (item->font() != font) item->setFont(font);
        if (item->foreground() != brush) item->setForeground(brush);
        if (item->toolTip() != tip) item->setToolTip(tip);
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
    // The keyboard starts where the user's work is, never on a button that acts at once.
    ui_->Grid1->setFocus(Qt::OtherFocusReason);
    const QString problem = parts_.ctx.setup.checkWriteAccess();
    if (problem.isEmpty()) return;
    if (parts_.ctx.setup.noAccess()) {
        // Nothing may pretend to be the settings or act on them: the status box says why, and
        // OK closes the window.
        for (QWidget* w :
             {static_cast<QWidget*>(ui_->Frame2), static_cast<QWidget*>(ui_->Frame3),
              static_cast<QWidget*>(ui_->Grid1), static_cast<QWidget*>(ui_->btnAdd),
              static_cast<QWidget*>(ui_->btnEdit), static_cast<QWidget*>(ui_->btnDelete),
              static_cast<QWidget*>(ui_->cmdURLBrowse), static_cast<QWidget*>(ui_->cmdInstall),
              static_cast<QWidget*>(ui_->cmdAgentSettings)}) {
            w->setEnabled(false);
        }
        ui_->cmdOK->setFocus(Qt::OtherFocusReason);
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
    if (actions_.serviceInstalled()) {
        // Removing the service is not undone by a second press: it is asked first.
        QMessageBox box(
            QMessageBox::NoIcon, QStringLiteral("Remove???"),
            core::SetupModel::removeServiceQuestion(ui_->dspName->text(), actions_.serviceName()),
            QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) {
            focusPC();
            return;
        }
    }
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
    // While the service is stopped and started again, events run: OK takes no second press.
    if (actions_.isRestarting()) return;
    ui_->cmdOK->setEnabled(false);
    const bool close = actions_.cmdOK_Click();
    ui_->cmdOK->setEnabled(true);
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
    // The entry of the current row when it is among the chosen ones, else the first chosen;
    // the dialog keeps to it while it is open.
    const QList<quint64> chosen = selectedIds();
    quint64 id = parts_.ctx.setup.idOfRow(ui_->Grid1->currentRow());
    if (!chosen.contains(id)) id = chosen.value(0, 0);
    int index = id ? parts_.ctx.Resources.indexOfId(id) : 0;
    if (index == 0) {
        showNoSelection();
        return;
    }
    if (parts_.ctx.Resources.at(index).Discovered) {
        // Read-only until it is kept in the list; then its alert level is its own to edit.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Torvalen"),
                        core::SetupModel::keepQuestion(parts_.ctx.Resources.at(index).UNC),
                        QMessageBox::Yes | QMessageBox::No, this);
        if (box.exec() != QMessageBox::Yes || !parts_.ctx.setup.keepEntries({id})) return;
        index = parts_.ctx.Resources.indexOfId(id);
        if (index == 0) return;
    }
    openEditDialog(QStringLiteral("Edit"), index);
}

QList<quint64> frmSetup::selectedIds() const {
    QList<int> rows;
    for (const QModelIndex& i : ui_->Grid1->selectionModel()->selectedIndexes()) {
        if (!rows.contains(i.row())) rows << i.row();
    }
    std::sort(rows.begin(), rows.end());
    QList<quint64> ids;
    for (const int row : rows) {
        if (const quint64 id = parts_.ctx.setup.idOfRow(row)) ids << id;
    }
    return ids;
}

void frmSetup::showNoSelection() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Torvalen"),
                    core::SetupModel::noSelectionText(), QMessageBox::Ok, this);
    box.exec();
    focusPC();
}

void frmSetup::btnDelete_Click() {
    ui_->Grid1->setFocus(Qt::OtherFocusReason);
    // Only rows the user selected count: the grid's current row alone (which taking the focus
    // sets to the first row) is no choice. The entries shown now are deleted, wherever they
    // stand once the question is answered (the network browser may add entries meanwhile, and
    // the grid's refresh sorts them in).
    const QList<quint64> chosen = selectedIds();
    if (chosen.isEmpty()) {
        showNoSelection();
        return;
    }
    // Mounted file systems that WatchMounts added are not deleted: they are not in the list.
    QList<quint64> deleted;
    for (const quint64 id : chosen) {
        const int index = parts_.ctx.Resources.indexOfId(id);
        if (index && !parts_.ctx.Resources.at(index).Discovered) deleted << id;
    }
    if (deleted.isEmpty()) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Torvalen"),
                        core::SetupModel::discoveredNotDeletedText(), QMessageBox::Ok, this);
        box.exec();
        focusPC();
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Delete???"),
                    core::SetupModel::deleteQuestion(parts_.ctx.setup.pathsOf(deleted)),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    parts_.ctx.setup.deleteEntries(deleted);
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

void frmSetup::cmdAgentSettings_Click() {
    if (agentSettingsDialog_) agentSettingsDialog_(this);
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
