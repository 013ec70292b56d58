#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace torvalen::core {

class AgentContext;
struct ResourceReading;

// The setup window's state without any widget: it exists in every process, the service
// included, and the window of the desktop program binds to it. Field setters run the same
// handlers the window's controls run.
class SetupModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kMinGridRows = 20;

    explicit SetupModel(AgentContext& ctx);

    bool isCreated() const { return created_; }
    // Runs the load step once: marks the process interactive, empties the table, sets
    // PollInterval 900 and UncListPath, disables the poll timer, runs a nested ConfigLoad and
    // fills the service labels.
    void ensureCreated();

    // Text fields. Setting txtInterval runs its change handler (PollInterval := its value).
    QString txtInterval() const { return txtInterval_; }
    void setTxtInterval(const QString& text);
    QString txtWebPort() const { return txtWebPort_; }
    void setTxtWebPort(const QString& text);
    QString txtNetPort() const { return txtNetPort_; }
    void setTxtNetPort(const QString& text);
    QString txtDefaultAlertLevel() const { return txtDefaultAlertLevel_; }
    void setTxtDefaultAlertLevel(const QString& text);
    // 0 selects "MB", 1 selects "%".
    int optDefAlerttype() const { return optDefAlerttype_; }
    void setOptDefAlerttype(int index);

    // Handlers of the window's controls. When the focus leaves a number box whose text does not
    // fit its number (16 bits for the interval and the ports, a whole 32-bit number for the
    // default alert level), the setting keeps its previous value and the box shows that value
    // again, so that what is shown is what will be saved.
    void txtIntervalLostFocus();
    void txtWebPortLostFocus();
    void txtNetPortLostFocus();
    void txtDefaultAlertLevelLostFocus();
    void optDefAlerttypeLostFocus();
    // Only digits, "%" and backspace may be typed into the default alert level.
    static bool acceptDefaultAlertKey(QChar key);

    QString lblProduct() const { return lblProduct_; }
    QString svcName() const { return svcName_; }
    QString dspName() const { return dspName_; }
    QString cmdInstallCaption() const { return cmdInstallCaption_; }

    // The status box: grows by one line (text + CR LF) per call, never trimmed.
    QString lblStatus() const { return lblStatus_; }
    void appendStatus(const QString& text);

    // Grid rows "UNC<TAB>free MB<TAB>alert MB" (free empty when negative), at least 20 rows;
    // a mounted file system WatchMounts added has "<TAB>discovered" after them.
    const QStringList& gridRows() const { return gridRows_; }
    QString caption() const { return caption_; }
    // Sorts the table and rebuilds every row and the caption.
    void RefreshGrid();
    // Whether RefreshGrid keeps the rows (on at first). A process that shows no setup window,
    // the service, turns them off: RefreshGrid then still sorts the table and sets the
    // caption, but the grid stays at its empty rows, so a long list is not held a second time
    // as text nobody reads. Turning them on again builds them.
    void keepGridRows(bool keep);
    // Updates the row of table entry `index` only (rebuilds the whole grid when the table no
    // longer matches the rows), so a poll cycle stays linear in the number of resources.
    void RefreshGridRow(int index);

    static QString gridRowText(const QString& unc, qint32 currentMB, qint32 alertLevel,
                               bool discovered = false);

    // What the last poll cycle (AgentContext::lastCycle) knows beyond the free megabytes: a
    // resource in inode alert, or forecast to be full within ForecastAlertDays, is marked. Read
    // after every cycle; emits gridChanged when the marks change.
    void takeCycleMarks();
    // The mark of grid row `row`: why the resource is marked, its forecast and its inodes, one
    // line each; empty when it is not marked.
    QString gridRowMark(int row) const;
    // The mark's text for one reading (empty: not marked).
    static QString markText(const ResourceReading& reading, qint32 forecastAlertDays,
                            qint32 inodeAlertPercent);

    // The table index of the entry that grid row `row` (counted from 0) shows, 0 when the row
    // shows none (a row below the resources, or an entry no longer in the table).
    int indexOfRow(int row) const;
    // The identifiers (ResourceTable::idAt) of the entries that grid rows `r` to `s` show
    // (either order, counted from 0); rows below the resources give none.
    QList<quint64> idsOfRows(int r, int s) const;
    // The identifier of the entry grid row `row` shows (0: none), and the row that shows the
    // entry `id` (-1: none). A view keeps its selection on entries with them while the grid
    // sorts new entries in.
    quint64 idOfRow(int row) const;
    int rowOfId(quint64 id) const;
    // The paths of the entries with the identifiers `ids` that are still in the table.
    QStringList pathsOf(const QList<quint64>& ids) const;

    // Whether grid row `row` shows a mounted file system WatchMounts added: it is not edited
    // or deleted, only kept (keepEntries).
    bool rowDiscovered(int row) const;
    // Makes the discovered entries with identifiers `ids` listed resources, each with the alert
    // level it has now and no description, then refreshes the grid and saves, so they are in
    // the list file from now on. False when none of them was discovered or the save failed.
    bool keepEntries(const QList<quint64>& ids);
    // What the window asks before it keeps a discovered row, and says when only discovered rows
    // were to be deleted.
    static QString keepQuestion(const QString& path);
    static QString discoveredNotDeletedText();

    // The delete button's question for the resources `paths`: "Delete 3 resources?" (also for
    // one), then the paths, the first kMaxNamedInQuestion of them, one a line.
    static constexpr int kMaxNamedInQuestion = 5;
    static QString deleteQuestion(const QStringList& paths);
    // The install button's question before it removes the installed service.
    static QString removeServiceQuestion(const QString& displayName, const QString& serviceName);
    // What the edit and delete buttons say when no grid row shows a resource to act on.
    static QString noSelectionText();
    // Deletes the entries with the identifiers `ids` that are still in the table, wherever
    // they stand now (discovered ones are never deleted), then refreshes the grid and saves.
    void deleteEntries(const QList<quint64>& ids);
    // Deletes the entries that grid rows `r` to `s` show (rows below the resources are
    // ignored), then refreshes the grid and saves.
    void deleteRows(int r, int s) { deleteEntries(idsOfRows(r, s)); }

    // Saving from the setup program: ConfigSave, unless the installation cannot be written
    // (see checkWriteAccess), in which case nothing is written. False when nothing or not all
    // was written.
    bool save();
    // Checks whether this user can write the installation's hive and resource list file. When
    // not, the setup program changes nothing on disk from now on; the text returned (once,
    // "" afterwards and when writing works) tells the user so.
    // A user who may not administer the installation at all (in the package: not in the group
    // torvalen) is told why and what to do instead, and the model shows no settings: the fields
    // and the grid stay empty, whatever a load would put there.
    QString checkWriteAccess();
    bool readOnly() const { return readOnly_; }
    // True when this user may not read the installation's settings (see checkWriteAccess).
    bool noAccess() const { return !accessProblem_.isEmpty(); }

signals:
    void gridChanged();
    void rowChanged(int row);
    void fieldsChanged();
    void statusChanged();
    void captionChanged();

private:
    void svcNameChanged();

    AgentContext& ctx_;
    bool created_ = false;
    QString txtInterval_;
    QString txtWebPort_;
    QString txtNetPort_;
    QString txtDefaultAlertLevel_ = QStringLiteral("0");
    int optDefAlerttype_ = 0;
    QString lblProduct_;
    QString svcName_;
    QString dspName_;
    QString cmdInstallCaption_ = QStringLiteral("Not Installed");
    QString lblStatus_;
    QStringList gridRows_;
    QList<quint64> gridIds_;  // the entry each resource row shows; the rows after them are padding
    QHash<QString, QString> marks_;  // by path: the marks of the last cycle
    bool keepGridRows_ = true;
    QString caption_ = QStringLiteral("Setup");
    bool readOnly_ = false;
    bool writeAccessChecked_ = false;
    bool accessChecked_ = false;
    QString accessProblem_;  // why this user may not administer the installation
    void checkAccess();
};

}  // namespace torvalen::core
