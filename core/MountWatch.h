#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "platform/MountTable.h"

class QSocketNotifier;

namespace torvalen::core {

class AgentContext;

// Which mounts WatchMounts watches, from WatchMountsExclude and WatchMountsInclude: patterns
// separated by blanks or commas, each a glob (`*` any characters, `/` included; `?` one; `[...]`
// one of a set). A pattern that begins with "/" names mount points, any other file system types.
struct MountRules {
    QStringList excludePaths, excludeTypes, includePaths, includeTypes;

    static MountRules parse(const QString& exclude, const QString& include);
    // The decision for one mount: an excluded one never; an included one always; any other
    // when its type is not one of kDefaultExcludedTypes and its file system is not read-only.
    bool watches(const platform::MountInfo& mount) const;
};

// The file system types WatchMounts leaves out unless WatchMountsInclude names them: pseudo and
// virtual file systems, memory-backed ones, images and network file systems (globs).
extern const char* const kDefaultExcludedTypes[];

// True when `text` matches the glob `pattern` (`*` matches "/" too).
bool globMatches(const QString& pattern, const QString& text);

// One mounted file system WatchMounts watches.
struct DiscoveredMount {
    QString path;  // the mount point
    QString type;
    QString source;
    quint64 device = 0;

    // "discovered ext4 on /dev/sdb1": the description it is shown with.
    QString description() const;
};

// The mounts to watch, sorted by path: of the mounts this process can reach (one mounted over
// another hides it and everything below it), those the rules let through, each file system
// once (by device) under its shortest mount point, and none whose file system already holds a
// listed local path in `listed` (the listed path, with its own alert level, measures it).
QList<DiscoveredMount> discoverMounts(const QList<platform::MountInfo>& mounts,
                                      const MountRules& rules, const QStringList& listed);

// WatchMounts: brings the resource table's discovered entries (ResourceEntry::Discovered) up to
// date with the mounted file systems, and in the service watches the mount table for changes.
//
// update() runs in every configuration load, in every process, so the setup window and the
// command line show what the agent watches. Discovered entries are never saved; an entry whose
// mount went away is dropped (no alert: nothing asked for it by name). A listed path is never
// touched: one that is no longer there stays in alert.
//
// In the service (startWatching) each change of the set is logged, one information line per
// mount that appears or disappears, and a change of the mount table (poll() on
// /proc/self/mountinfo reports it) that changes the set runs a poll cycle within about a second,
// so a new disk is measured within seconds rather than at the next cycle.
class MountWatch : public QObject {
    Q_OBJECT
public:
    // Quiet time after a change of the mount table before it is looked at (mounts come in
    // bursts), and the wait while a cycle runs.
    static constexpr int kSettleMs = 300;
    static constexpr int kBusyRetryMs = 1000;
    // More appearing mounts than this at once are logged in one line.
    static constexpr int kLinesAtOnce = 10;

    explicit MountWatch(AgentContext& ctx);
    ~MountWatch() override;

    // Reads the mount table and adds, changes and removes the table's discovered entries; with
    // WatchMounts off, removes them all. Refreshes the grid when the table changed.
    void update();
    // The service: logs the changes of the watched set from now on, and watches the mount table.
    void startWatching();
    bool watching() const { return reporting_; }

    // The alert level of discovered `path` for a measurement of `totalMB` (-1: none): the
    // default alert level in MB, or that percentage of its size (the size of its last
    // measurement while it cannot be measured).
    qint32 alertLevelFor(const QString& path, qint32 totalMB);

    // The mounts watched as of the last update, by path.
    const QHash<QString, DiscoveredMount>& watched() const { return known_; }

private:
    void watchTable(bool on);
    void mountTableChanged();
    void settled();
    // The set the rules give now; false (with a report) when the table cannot be read.
    bool current(QList<DiscoveredMount>* out, QList<platform::MountInfo>* all = nullptr);
    void report(const QList<DiscoveredMount>& now, const QList<platform::MountInfo>& all);

    AgentContext& ctx_;
    QHash<QString, DiscoveredMount> known_;  // as last reported
    QHash<QString, qint32> totalMB_;         // the size of each discovered mount, last measured
    bool reporting_ = false;
    bool reportedOnce_ = false;
    QString readProblem_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer settle_;
};

}  // namespace torvalen::core
