#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace torvalen::core {

// One monitored resource.
struct ResourceEntry {
    QString UNC;          // the path as typed: "/srv/data" or "\\server\share"
    QString Description;  // free text, may be empty
    qint32 AlertLevel = 0;
    qint32 CurrentMB = 0;  // -1 while not measured yet or when the last measurement failed
    QString Spare1;        // set by ResourceAdd, never read or saved
    QString Spare2;
    // Not in the list file: a mounted file system WatchMounts found (see MountWatch). Never
    // saved; its alert level is the default alert level.
    bool Discovered = false;

    bool operator==(const ResourceEntry&) const = default;
};

// The table of monitored resources. Slot 0 always exists and never holds a resource (empty
// texts, zero numbers); resources occupy indices 1 to N. Out-of-range indices and empty paths
// are ignored silently.
class ResourceTable {
public:
    // The most resources the poll cycle can count.
    static constexpr int kMaxResources = 32767;

    ResourceTable() { ResourcesClear(); }

    // Highest index: the number of resources.
    int count() const { return static_cast<int>(entries_.size()) - 1; }
    const ResourceEntry& at(int index) const { return entries_.at(index); }
    // Any access that may change an entry counts as a change (see generation()).
    ResourceEntry& operator[](int index) {
        changed();
        return entries_[index];
    }
    // Grows with every change of the table, so a reader can tell that its copy is current.
    quint64 generation() const { return generation_; }
    // Grows with every change but the measurements (setCurrentMB, resetMeasurements), so the
    // list file's reader can tell that the table still holds what the file gave.
    quint64 contentGeneration() const { return contentGeneration_; }
    // Stores a measurement: CurrentMB of entry `index` (1 to N; others are ignored).
    void setCurrentMB(int index, qint32 currentMB);
    // Sets CurrentMB of every entry to -1, as after loading the list file.
    void resetMeasurements();

    // Every entry added gets an identifier that stays with it while sorting and deleting move it
    // to other indices, and that no later entry gets again (also after ResourcesClear). A
    // window that lets the user choose entries and then waits (a question, a dialog) acts on
    // the identifiers, not on indices that may have changed meanwhile. Slot 0 has identifier 0.
    quint64 idAt(int index) const { return ids_.value(index, 0); }
    // The index of the entry with identifier `id`, 0 when it is no longer in the table.
    int indexOfId(quint64 id) const;

    void ResourcesClear();
    // Appends an entry unless `unc` is empty or only spaces, or the table already holds
    // kMaxResources entries; the path is kept as given (not trimmed) and CurrentMB starts at
    // -1. Duplicates are allowed.
    void ResourceAdd(const QString& unc, const QString& description, qint32 alertLevel,
                     const QString& spare1 = QString(), const QString& spare2 = QString());
    // Appends a discovered mount (Discovered set), as ResourceAdd appends a listed path.
    void DiscoveredAdd(const QString& unc, const QString& description, qint32 alertLevel);
    // The alert level of discovered entry `index` as a measurement gave it (a percentage of its
    // size): like setCurrentMB, not a change of what the list file gave.
    void setDiscoveredAlertLevel(int index, qint32 alertLevel);
    // Makes discovered entry `index` a listed one, with its alert level and the given
    // description: the next save writes it to the list file.
    void keepDiscovered(int index, const QString& description);
    // Changes entry `index`: AlertLevel and CurrentMB when given (rounded half to even; a value
    // outside 32 bits keeps the old one), UNC when not empty, Description always.
    void ResourceUpdate(int index, std::optional<double> currentMB, const QString& unc,
                        const QString& description, std::optional<double> alertLevel);
    // Removes entry `index`, keeping the order of the others.
    void ResourceDelete(int index);
    // Sorts entries 1 to N by UNC, ordinal on UTF-16 code units, equal paths keeping their order.
    void ResourcesSort();
    // Where the result of measuring `unc`, which stood at entry `index` when it was measured,
    // belongs now: `index` when it still holds that path, else the first entry that does (the
    // table changed meanwhile), else 0 (the resource was removed).
    int indexOfMeasured(int index, const QString& unc) const;

private:
    void changed() {
        ++generation_;
        ++contentGeneration_;
    }

    QList<ResourceEntry> entries_;
    QList<quint64> ids_;  // the identifier of each entry, index for index
    quint64 lastId_ = 0;
    quint64 generation_ = 0;
    quint64 contentGeneration_ = 0;
};

// The resource list file: one line per resource, CR LF terminated, UTF-8:
//   "<UNC>{CR}<Description>{CR}<AlertLevel>"
namespace listfile {

// Text of the whole file for entries 1 to N (entries with an empty UNC and discovered ones are
// skipped).
QByteArray format(const ResourceTable& table);
// Reads every field of the file (lines end in CR LF, LF or CR; a line may hold several fields
// separated by commas) and appends each one that splits into exactly three parts, up to
// kMaxResources entries. Bytes that are not UTF-8 are kept as they are (see RawText.h).
// Every line that is skipped or changed adds one "line <n>: <reasons>" to `warnings`: a field
// that does not split into three parts, an empty path, a missing closing quote (the field
// then runs to the line end), text after the closing quote, bytes that are not UTF-8, a path
// holding a NUL, an alert level that is not a whole number (read as the number it begins with) or
// beyond 32 bits (held at the nearest limit), and the first resource beyond the cap (reading stops
// there). Blank lines are not warned about.
void parse(const QByteArray& data, ResourceTable* table, QStringList* warnings = nullptr);
// Makes a text storable in a field: a double quote becomes an apostrophe, "{CR}" becomes
// "(CR)", line breaks become spaces. Returns true when anything was replaced.
bool makeStorable(QString* text);

}  // namespace listfile

}  // namespace torvalen::core
