/*
 * Backs the setup window: it holds the texts of its input boxes, the status log and the grid of
 * resources, and applies edits to the context's configuration and resource table. ensureCreated
 * runs once; it resets the table, some defaults and the poll timer, checks access and loads the
 * settings. Setters only store text, except that the interval also updates PollInterval.
 * Lost-focus handlers commit a valid number or restore the box from the configuration. The grid
 * holds one tab-separated row per entry with a parallel list of entry identifiers, so actions find
 * their entries after sorting and deleting. Changes are saved through ConfigSave unless write
 * access is missing.
 */
#include "core/SetupModel.h"

#include "core/AgentContext.h"
#include "core/Convert.h"
#include "platform/ProductInfo.h"

namespace torvalen::core {

SetupModel::SetupModel(AgentContext& ctx) : ctx_(ctx) {
    // The grid starts with kMinGridRows blank rows, so the window has rows to show before anything
    // is loaded.
    for (int i = 0; i < kMinGridRows; ++i)
        gridRows_ << QString();
}

void SetupModel::ensureCreated() {
    // Runs once; later calls keep the loaded table and the edited boxes.
    if (created_) return;
    created_ = true;
    ctx_.IsInteractive = true;
    lblProduct_ = QStringLiteral("%1 v%2.%3.%4")
                      .arg(QLatin1String(product::kAppTitle))
                      .arg(product::kVersionMajor)
                      .arg(product::kVersionMinor)
                      .arg(product::kVersionRevision);
    // The table, grid and identifiers are emptied, and PollInterval and UncListPath get their
    // starting values, before ConfigLoad runs.
    ctx_.Resources.ResourcesClear();
    gridRows_.clear();
    for (int i = 0; i < kMinGridRows; ++i)
        gridRows_ << QString();
    gridIds_.clear();
    ctx_.config.PollInterval = 900;
    ctx_.config.UncListPath = platform::settingsFile(ctx_.env, QStringLiteral("Torvalen.unc"));
    if (ctx_.pollTimer) ctx_.pollTimer->setPollTimerEnabled(false);
    checkAccess();
    // Settings this user may not read are not loaded: defaults would pretend to be them.
    if (!noAccess()) ctx_.config.ConfigLoad();
    if (ctx_.serviceControl) {
        svcName_ = ctx_.serviceControl->property(9).toString();
        svcNameChanged();
    }
    emit fieldsChanged();
}

void SetupModel::svcNameChanged() {
    if (!ctx_.serviceControl) return;
    dspName_ = ctx_.serviceControl->property(5).toString();
    // The caption follows whether the service named svcName_ is installed, and is computed again
    // whenever svcName_ changes.
    cmdInstallCaption_ = ctx_.serviceControl->ServiceInstalled(svcName_)
                             ? QStringLiteral("Installed")
                             : QStringLiteral("Not Installed");
}

void SetupModel::checkAccess() {
    // Checked once. A problem makes the model read-only and empties the four numeric boxes, and
    // every setter then ignores input.
    if (accessChecked_) return;
    accessChecked_ = true;
    accessProblem_ = ctx_.env.accessProblem();
    if (!noAccess()) return;
    readOnly_ = true;
    txtInterval_.clear();
    txtWebPort_.clear();
    txtNetPort_.clear();
    txtDefaultAlertLevel_.clear();
}

void SetupModel::setTxtInterval(const QString& text) {
    if (noAccess()) return;
    txtInterval_ = text;
    // Change handler: no minimum here; ConfigLoad applies it when the value is read back.
    if (const auto v = toInt16(numericValue(text))) ctx_.config.PollInterval = *v;
    emit fieldsChanged();
}

void SetupModel::setTxtWebPort(const QString& text) {
    if (noAccess()) return;
    txtWebPort_ = text;
    emit fieldsChanged();
}

void SetupModel::setTxtNetPort(const QString& text) {
    if (noAccess()) return;
    txtNetPort_ = text;
    emit fieldsChanged();
}

void SetupModel::setTxtDefaultAlertLevel(const QString& text) {
    if (noAccess()) return;
    txtDefaultAlertLevel_ = text;
    emit fieldsChanged();
}

void SetupModel::setOptDefAlerttype(int index) {
    if (noAccess()) return;
    // Any index other than 0 selects the second option.
    optDefAlerttype_ = index == 0 ? 0 : 1;
    emit fieldsChanged();
}

void SetupModel::txtIntervalLostFocus() {
    // The change handler has kept PollInterval when the text did not fit.
    if (!toInt16(numericValue(txtInterval_)))
        setTxtInterval(QString::number(ctx_.config.PollInterval));
}

void SetupModel::txtWebPortLostFocus() {
    // Unlike the interval, WebPort is committed only here, when the box loses focus.
    if (const auto v = toInt16(numericValue(txtWebPort_)))
        ctx_.config.WebPort = *v;
    else
        setTxtWebPort(QString::number(ctx_.config.WebPort));
}

void SetupModel::txtNetPortLostFocus() {
    if (const auto v = toInt16(numericValue(txtNetPort_))) {
        // ConfigSave takes NetPort from the box; keeping it current gives a value to fall
        // back on.
        ctx_.config.NetPort = *v;
        // ctx_.netPort, when present, is given the new port at once.
        if (ctx_.netPort) ctx_.netPort->setNetPort(*v);
    } else {
        setTxtNetPort(QString::number(ctx_.config.NetPort));
    }
}

void SetupModel::txtDefaultAlertLevelLostFocus() {
    // The whole text must be a number; anything else keeps the previous value.
    if (const auto n = strictNumber(txtDefaultAlertLevel_)) {
        // A whole number that does not fit in 32 bits, such as 5000000000, also restores the
        // previous value.
        if (const auto v = toInt32(*n)) {
            ctx_.config.DefAlertValue = *v;
            return;
        }
    }
    setTxtDefaultAlertLevel(QString::number(ctx_.config.DefAlertValue));
}

void SetupModel::optDefAlerttypeLostFocus() {
    // Option 0 sets DefAlertMB, and the other option clears it.
    ctx_.config.DefAlertMB = optDefAlerttype_ == 0;
}

bool SetupModel::acceptDefaultAlertKey(QChar key) {
    // Digits, '%' and backspace (character 8) are accepted; every other key is rejected.
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QLatin1Char('%') ||
           key == QChar(8);
}

void SetupModel::appendStatus(const QString& text) {
    // Each status line ends in CR LF, and the log only grows.
    lblStatus_ += text + QStringLiteral("\r\n");
    emit statusChanged();
}

QString SetupModel::gridRowText(const QString& unc, qint32 currentMB, qint32 alertLevel,
                                bool discovered) {
    QString row;
    row.reserve(unc.size() + 36);
    row += unc;
    row += QLatin1Char('\t');
    // A negative CurrentMB leaves the middle column empty: "/srv" with -1 and 500 gives
    // "/srv\t\t500".
    if (currentMB >= 0) row += QString::number(currentMB);
    row += QLatin1Char('\t');
    row += QString::number(alertLevel);
    if (discovered) row += QLatin1String("\tdiscovered");
    return row;
}

QString SetupModel::markText(const ResourceReading& r, qint32 forecastAlertDays,
                             qint32 inodeAlertPercent) {
    // A forecast alert needs a positive ForecastAlertDays and a known time to full within that
    // many days; with 7 days the limit is 604800 seconds.
    const bool forecastAlert = forecastAlertDays > 0 && r.fullSeconds >= 0 &&
                               r.fullSeconds < double(forecastAlertDays) * 86400.0;
    // Readings in neither alert get no mark, so only rows in alert carry text.
    if (!r.inodeAlert && !forecastAlert) return {};
    QStringList lines;
    if (r.inodeAlert)
        lines << QStringLiteral("In alert for its inodes (InodeAlertPercent %1)")
                     .arg(inodeAlertPercent);
    if (forecastAlert)
        lines << QStringLiteral("Forecast to be full within %1 days (ForecastAlertDays)")
                     .arg(forecastAlertDays);
    lines << (r.fullSeconds >= 0
                  ? QStringLiteral("Forecast: full in %1 days").arg(daysText(r.fullSeconds))
                  : QStringLiteral("Forecast: none"));
    if (r.inodes > 0) {
        // For example, 250 free of 1000 shows "25.0%".
        lines << QStringLiteral("Inodes: %1 of %2 free (%3%)")
                     .arg(r.inodesFree)
                     .arg(r.inodes)
                     .arg(double(r.inodesFree) * 100.0 / double(r.inodes), 0, 'f', 1);
    } else {
        lines << QStringLiteral("Inodes: none reported");
    }
    return lines.join(QLatin1Char('\n'));
}

void SetupModel::takeCycleMarks() {
    QHash<QString, QString> marks;
    for (const ResourceReading& r : ctx_.lastCycle.resources) {
        const QString text =
            markText(r, ctx_.config.ForecastAlertDays, ctx_.config.InodeAlertPercent);
        if (!text.isEmpty()) marks.insert(r.unc, text);
    }
    // The grid is told to redraw only when the set of marks changed.
    if (marks == marks_) return;
    marks_ = std::move(marks);
    emit gridChanged();
}

QString SetupModel::gridRowMark(int row) const {
    if (marks_.isEmpty() || row < 0 || row >= gridIds_.size()) return {};
    const QString& text = gridRows_[row];
    // The mark is looked up by the row's path, the text before its first tab. Blank padding rows
    // lie past gridIds_ and get none.
    return marks_.value(text.left(text.indexOf(QLatin1Char('\t'))));
}

bool SetupModel::rowDiscovered(int row) const {
    const int index = indexOfRow(row);
    // Rows whose entry has left the table map to index 0 and count as not discovered.
    return index > 0 && ctx_.Resources.at(index).Discovered;
}

QString SetupModel::keepQuestion(const QString& path) {
    return QStringLiteral(
               "%1 is a mounted file system that WatchMounts watches with the default alert "
               "level; it is not in the list. Keep it in the list, with an alert level of its "
               "own?")
        .arg(path);
}

QString SetupModel::discoveredNotDeletedText() {
    return QStringLiteral(
        "Mounted file systems that WatchMounts watches are not in the list and are not "
        "deleted; the setting WatchMountsExclude leaves them out.");
}

bool SetupModel::keepEntries(const QList<quint64>& ids) {
    ResourceTable& table = ctx_.Resources;
    bool any = false;
    for (const quint64 id : ids) {
        const int index = table.indexOfId(id);
        // Identifiers no longer in the table, and entries that are already listed, are skipped.
        if (index == 0 || !table.at(index).Discovered) continue;
        table.keepDiscovered(index, QString());
        any = true;
    }
    // Nothing is saved when no entry was kept, and false is returned.
    if (!any) return false;
    RefreshGrid();
    return save();
}

void SetupModel::RefreshGrid() {
    ResourceTable& table = ctx_.Resources;
    // Sorting first makes the row order follow the path order. The identifiers recorded per row
    // let later actions find their entries after the sort.
    table.ResourcesSort();
    gridRows_.clear();
    gridIds_.clear();
    // With keepGridRows_ off the loop does not run, so the grid holds only blank rows. Slot 0 is
    // skipped by its empty path.
    for (int i = 0; keepGridRows_ && i <= table.count(); ++i) {
        const ResourceEntry& e = table.at(i);
        if (e.UNC.isEmpty()) continue;
        gridRows_ << gridRowText(e.UNC, e.CurrentMB, e.AlertLevel, e.Discovered);
        gridIds_ << table.idAt(i);
    }
    // The count in the caption includes discovered entries.
    const int n = table.count();
    caption_ = n > 0 ? QStringLiteral("Torvalen (%1 monitored resources)").arg(n)
                     : QStringLiteral("Torvalen ");
    while (gridRows_.size() < kMinGridRows)
        gridRows_ << QString();
    emit gridChanged();
    emit captionChanged();
}

QString SetupModel::deleteQuestion(const QStringList& paths) {
    QString text = QStringLiteral("Delete %1 resources?\n").arg(paths.size());
    // At most kMaxNamedInQuestion paths are named; with 3 more than that, the text ends "(and 3
    // more)".
    for (qsizetype i = 0; i < paths.size() && i < kMaxNamedInQuestion; ++i)
        text += QLatin1Char('\n') + paths[i];
    if (paths.size() > kMaxNamedInQuestion)
        text += QStringLiteral("\n(and %1 more)").arg(paths.size() - kMaxNamedInQuestion);
    return text;
}

QString SetupModel::removeServiceQuestion(const QString& displayName, const QString& serviceName) {
    return QStringLiteral("Remove the service %1 (%2)?").arg(displayName, serviceName);
}

QString SetupModel::noSelectionText() {
    return QStringLiteral("No resource is selected. Click the resource in the list first.");
}

int SetupModel::indexOfRow(int row) const {
    // A row outside the identifier list, such as a blank padding row, gives index 0.
    if (row < 0 || row >= gridIds_.size()) return 0;
    return ctx_.Resources.indexOfId(gridIds_[row]);
}

QList<quint64> SetupModel::idsOfRows(int r, int s) const {
    QList<quint64> ids;
    // Rows r and s may come in either order; the range is clipped to 0 and to the rows that hold
    // entries.
    for (int row = qMax(0, qMin(r, s)); row <= qMax(r, s) && row < gridIds_.size(); ++row)
        ids << gridIds_[row];
    return ids;
}

quint64 SetupModel::idOfRow(int row) const {
    return row >= 0 && row < gridIds_.size() ? gridIds_[row] : 0;
}

int SetupModel::rowOfId(quint64 id) const {
    // Identifier 0 belongs to no row and gives -1 without a search; an identifier that is not
    // shown also gives -1.
    return id ? static_cast<int>(gridIds_.indexOf(id)) : -1;
}

QStringList SetupModel::pathsOf(const QList<quint64>& ids) const {
    QStringList paths;
    for (const quint64 id : ids) {
        // Identifiers of entries that are gone are left out, so the list may be shorter than ids.
        if (const int index = ctx_.Resources.indexOfId(id)) paths << ctx_.Resources.at(index).UNC;
    }
    return paths;
}

void SetupModel::deleteEntries(const QList<quint64>& ids) {
    ResourceTable& table = ctx_.Resources;
    for (const quint64 id : ids) {
        // The index is looked up again for each identifier, since every delete shifts the later
        // entries. Discovered entries are never deleted here.
        const int index = table.indexOfId(id);
        if (index > 0 && !table.at(index).Discovered) table.ResourceDelete(index);
    }
    RefreshGrid();
    save();
}

bool SetupModel::save() {
    checkWriteAccess();
    // checkWriteAccess may set readOnly_ on its first call; a read-only model never saves and
    // returns false.
    if (readOnly_) return false;
    return ctx_.config.ConfigSave();
}

QString SetupModel::checkWriteAccess() {
    // Only the first call can report a problem; later calls return an empty text even while the
    // model is read-only.
    if (writeAccessChecked_) return QString();
    writeAccessChecked_ = true;
    checkAccess();
    if (noAccess()) return QStringLiteral("WARNING: ") + accessProblem_;
    const QString list = ctx_.config.UncListPath;
    const bool hive = ctx_.env.registry().canWrite();
    // An empty list path needs no file check.
    const bool files = list.isEmpty() || ctx_.env.files().canReplace(list);
    if (hive && files) return QString();
    readOnly_ = true;
    return QStringLiteral(
               "WARNING: this user cannot write the settings and the resource list in %1; the "
               "setup program shows them but saves no change.")
        .arg(ctx_.env.settingsFolder());
}

void SetupModel::keepGridRows(bool keep) {
    if (keep == keepGridRows_) return;
    keepGridRows_ = keep;
    // Turning rows back on rebuilds the grid from the table; turning them off leaves kMinGridRows
    // blank rows and no identifiers.
    if (keep) return RefreshGrid();
    gridRows_ = QStringList(kMinGridRows);
    gridIds_ = QList<quint64>();
    emit gridChanged();
}

void SetupModel::RefreshGridRow(int index) {
    const ResourceTable& table = ctx_.Resources;
    // Indices outside 1 to count, or a grid that is turned off, are ignored.
    if (!keepGridRows_ || index < 1 || index > table.count()) return;
    // Row index - 1 shows entry `index` while the table has not been sorted or changed in
    // its length since the grid was built; otherwise the whole grid is built again.
    if (gridIds_.size() != table.count() || gridIds_[index - 1] != table.idAt(index))
        return RefreshGrid();
    const ResourceEntry& e = table.at(index);
    // An entry whose path became empty is dropped from the grid by a full rebuild.
    if (e.UNC.isEmpty()) return RefreshGrid();
    const QString text = gridRowText(e.UNC, e.CurrentMB, e.AlertLevel, e.Discovered);
    // Only a row whose text changed is announced, by its row number.
    if (gridRows_[index - 1] != text) {
        gridRows_[index - 1] = text;
        emit rowChanged(index - 1);
    }
}

}  // namespace torvalen::core
