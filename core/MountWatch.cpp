#include "core/MountWatch.h"

#include <fnmatch.h>

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <algorithm>

#include "core/AgentContext.h"
#include "platform/LocalVolumes.h"
#include "platform/RawText.h"

namespace torvalen::core {

const char* const kDefaultExcludedTypes[] = {
    // Kernel interfaces and pseudo file systems.
    "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts", "mqueue", "hugetlbfs", "debugfs",
    "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "binfmt_misc", "efivarfs",
    "rpc_pipefs", "nsfs", "selinuxfs", "autofs",
    // Memory, layers over other file systems, read-only images.
    "tmpfs", "ramfs", "overlay", "aufs", "squashfs", "erofs", "cramfs", "romfs", "iso9660",
    // FUSE file systems but those on a block device (fuseblk: ntfs-3g, exfat-fuse), network
    // file systems.
    "fuse", "fuse.*", "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs",
    "davfs", nullptr};

bool globMatches(const QString& pattern, const QString& text) {
    return ::fnmatch(platform::bytesFromText(pattern).constData(),
                     platform::bytesFromText(text).constData(), 0) == 0;
}

namespace {

bool anyMatches(const QStringList& patterns, const QString& text) {
    return std::any_of(patterns.cbegin(), patterns.cend(),
                       [&](const QString& p) { return globMatches(p, text); });
}

void split(const QString& text, QStringList* paths, QStringList* types) {
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    for (const QString& p : text.split(separators, Qt::SkipEmptyParts))
        (p.startsWith(QLatin1Char('/')) ? paths : types)->append(p);
}

// Looked at for every mount in every cycle: the plain names in a set, the globs apart.
bool defaultExcluded(const QString& type) {
    static const auto lists = [] {
        std::pair<QSet<QString>, QStringList> l;
        for (const char* const* t = kDefaultExcludedTypes; *t; ++t) {
            const QString name = QLatin1String(*t);
            if (name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')))
                l.second << name;
            else
                l.first.insert(name);
        }
        return l;
    }();
    return lists.first.contains(type) || anyMatches(lists.second, type);
}

// The folder above `path` ("/a/b" -> "/a", "/a" -> "/"), "" above "/".
QString parentOf(const QString& path) {
    if (path == QLatin1String("/")) return QString();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

}  // namespace

MountRules MountRules::parse(const QString& exclude, const QString& include) {
    MountRules r;
    split(exclude, &r.excludePaths, &r.excludeTypes);
    split(include, &r.includePaths, &r.includeTypes);
    return r;
}

bool MountRules::watches(const platform::MountInfo& m) const {
    if (anyMatches(excludePaths, m.mountPoint) || anyMatches(excludeTypes, m.type)) return false;
    if (anyMatches(includePaths, m.mountPoint) || anyMatches(includeTypes, m.type)) return true;
    return !defaultExcluded(m.type) && !m.fileSystemReadOnly();
}

QString DiscoveredMount::description() const {
    return QStringLiteral("discovered %1 on %2").arg(type, source);
}

QList<DiscoveredMount> discoverMounts(const QList<platform::MountInfo>& mounts,
                                      const MountRules& rules, const QStringList& listed) {
    // A mount is out of reach when another is mounted on the same point on top of it (its
    // child there), or when the path to it leads through such a mount.
    QHash<int, qsizetype> byId;
    byId.reserve(mounts.size());
    for (qsizetype i = 0; i < mounts.size(); ++i)
        byId.insert(mounts[i].id, i);
    QList<char> covered(mounts.size(), 0);
    for (const platform::MountInfo& m : mounts) {
        const auto parent = byId.constFind(m.parentId);
        if (parent != byId.cend() && mounts[*parent].mountPoint == m.mountPoint &&
            mounts[*parent].id != m.id)
            covered[*parent] = 1;
    }
    // 0 not known yet, 1 reachable, 2 not, 3 being looked at (a loop in a damaged table).
    QList<char> reach(mounts.size(), 0);
    // Whether the path to mount i is open (its mount point is reached through its parents).
    auto pathOpen = [&](auto& self, qsizetype i) -> bool {
        const auto parent = byId.constFind(mounts[i].parentId);
        if (parent == byId.cend() || *parent == i) return true;  // the namespace's root
        const qsizetype p = *parent;
        if (mounts[p].mountPoint == mounts[i].mountPoint) return self(self, p);
        if (reach[p] == 0) {
            reach[p] = 3;
            reach[p] = !covered[p] && self(self, p) ? 1 : 2;
        }
        return reach[p] == 1;
    };
    QHash<QString, qsizetype> atPoint;  // the reachable mount at each mount point
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        if (reach[i] == 0) {
            reach[i] = 3;
            reach[i] = !covered[i] && pathOpen(pathOpen, i) ? 1 : 2;
        }
        if (reach[i] == 1) atPoint.insert(mounts[i].mountPoint, i);
    }

    // The file systems listed local paths lie on: the mount of the path's nearest folder that is
    // a mount point.
    QSet<quint64> listedDevices;
    for (const QString& path : listed) {
        if (!path.startsWith(QLatin1Char('/')) || platform::isSharePath(path)) continue;
        for (QString folder = QDir::cleanPath(path); !folder.isEmpty(); folder = parentOf(folder)) {
            if (const auto m = atPoint.constFind(folder); m != atPoint.cend()) {
                listedDevices.insert(mounts[*m].device());
                break;
            }
        }
    }

    // Each file system once, under its shortest mount point.
    QHash<quint64, qsizetype> chosen;
    for (auto it = atPoint.cbegin(); it != atPoint.cend(); ++it) {
        const platform::MountInfo& m = mounts[it.value()];
        if (listedDevices.contains(m.device()) || !rules.watches(m)) continue;
        const auto have = chosen.constFind(m.device());
        if (have != chosen.cend()) {
            const QString& other = mounts[*have].mountPoint;
            if (other.size() < m.mountPoint.size() ||
                (other.size() == m.mountPoint.size() && other < m.mountPoint))
                continue;
        }
        chosen.insert(m.device(), it.value());
    }
    QList<DiscoveredMount> out;
    out.reserve(chosen.size());
    for (const qsizetype i : std::as_const(chosen)) {
        const platform::MountInfo& m = mounts[i];
        out.append({m.mountPoint, m.type, m.source, m.device()});
    }
    std::sort(out.begin(), out.end(),
              [](const DiscoveredMount& a, const DiscoveredMount& b) { return a.path < b.path; });
    return out;
}

MountWatch::MountWatch(AgentContext& ctx) : ctx_(ctx) {
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &MountWatch::settled);
}

MountWatch::~MountWatch() = default;

qint32 MountWatch::alertLevelFor(const QString& path, qint32 totalMB) {
    if (totalMB >= 0)
        totalMB_.insert(path, totalMB);
    else
        totalMB = totalMB_.value(path, 0);
    const Configuration& c = ctx_.config;
    return Configuration::defaultAlertFor(!c.DefAlertMB, c.DefAlertValue, totalMB);
}

bool MountWatch::current(QList<DiscoveredMount>* out, QList<platform::MountInfo>* all) {
    QList<platform::MountInfo> mounts;
    const platform::PlatformError e = ctx_.env.mounts().read(&mounts);
    if (!e.ok()) {
        // Once until it can be read again; the discovered entries stay as they are.
        const QString problem = QStringLiteral(
                                    "WARNING WatchMounts: the mount table cannot be read (%1); the "
                                    "mounted file systems found before stay watched")
                                    .arg(e.message);
        if (problem != readProblem_) ctx_.LogStatus(problem);
        readProblem_ = problem;
        return false;
    }
    readProblem_.clear();
    QStringList listed;
    const ResourceTable& table = ctx_.Resources;
    for (int i = 1; i <= table.count(); ++i) {
        if (!table.at(i).Discovered) listed << table.at(i).UNC;
    }
    const Configuration& c = ctx_.config;
    *out = discoverMounts(mounts, MountRules::parse(c.WatchMountsExclude, c.WatchMountsInclude),
                          listed);
    if (all) *all = std::move(mounts);
    return true;
}

void MountWatch::update() {
    ResourceTable& table = ctx_.Resources;
    QList<DiscoveredMount> now;
    QList<platform::MountInfo> all;
    if (ctx_.config.WatchMounts) {
        if (!current(&now, &all)) return;
    }
    QHash<QString, const DiscoveredMount*> wanted;
    wanted.reserve(now.size());
    for (const DiscoveredMount& m : now)
        wanted.insert(m.path, &m);
    bool changed = false;
    // Entries of mounts no longer watched go, from the highest index down; the others are
    // brought up to date.
    QSet<QString> present;
    for (int i = table.count(); i >= 1; --i) {
        const ResourceEntry& e = table.at(i);
        if (!e.Discovered) continue;
        const auto m = wanted.constFind(e.UNC);
        if (m == wanted.cend() || present.contains(e.UNC)) {
            table.ResourceDelete(i);
            changed = true;
            continue;
        }
        present.insert(e.UNC);
        const QString description = (*m)->description();
        const qint32 level = alertLevelFor(e.UNC, -1);
        if (e.Description != description || e.AlertLevel != level) {
            table.ResourceUpdate(i, std::nullopt, QString(), description, level);
            changed = true;
        }
    }
    for (const DiscoveredMount& m : now) {
        if (present.contains(m.path)) continue;
        table.DiscoveredAdd(m.path, m.description(), alertLevelFor(m.path, -1));
        changed = true;
    }
    for (auto it = totalMB_.begin(); it != totalMB_.end();)
        it = wanted.contains(it.key()) ? std::next(it) : totalMB_.erase(it);
    if (changed) ctx_.setup.RefreshGrid();
    report(now, all);
    // Only while the setting is on: a host whose containers mount all the time wakes nobody.
    if (reporting_) watchTable(ctx_.config.WatchMounts);
}

void MountWatch::report(const QList<DiscoveredMount>& now, const QList<platform::MountInfo>& all) {
    QHash<QString, DiscoveredMount> next;
    next.reserve(now.size());
    for (const DiscoveredMount& m : now)
        next.insert(m.path, m);
    if (!reporting_) {
        known_ = std::move(next);
        return;
    }
    auto named = [](const DiscoveredMount& m) {
        return QStringLiteral("%1 (%2 on %3)").arg(m.path, m.type, m.source);
    };
    // Information lines: none of them may hold a word that makes it a warning or an error.
    // A mount point that now shows another file system counts as gone and appeared.
    auto same = [](const QHash<QString, DiscoveredMount>& set, const DiscoveredMount& m) {
        const auto it = set.constFind(m.path);
        return it != set.cend() && it->device == m.device;
    };
    QStringList appeared;
    for (const DiscoveredMount& m : now) {
        if (!same(known_, m)) appeared << named(m);
    }
    QSet<QString> mounted;
    for (const platform::MountInfo& m : all)
        mounted.insert(m.mountPoint);
    QStringList lines;
    for (auto it = known_.cbegin(); it != known_.cend(); ++it) {
        if (same(next, it.value())) continue;
        lines << (ctx_.config.WatchMounts &&
                          (!mounted.contains(it.key()) || next.contains(it.key()))
                      ? QStringLiteral("WatchMounts: %1 was unmounted; it is no longer watched")
                            .arg(named(it.value()))
                      : QStringLiteral("WatchMounts: %1 is no longer watched (listed, left out "
                                       "by the settings, or mounted read-only)")
                            .arg(named(it.value())));
    }
    std::sort(lines.begin(), lines.end());
    if (appeared.size() > kLinesAtOnce) {
        lines << QStringLiteral("WatchMounts: %1 mounted file systems are watched: %2 and %3 more")
                     .arg(appeared.size())
                     .arg(appeared.mid(0, kLinesAtOnce).join(QStringLiteral(", ")))
                     .arg(appeared.size() - kLinesAtOnce);
    } else {
        for (const QString& a : std::as_const(appeared))
            lines << QStringLiteral("WatchMounts: %1 is %2watched")
                         .arg(a, reportedOnce_ ? QStringLiteral("mounted and ") : QString());
    }
    reportedOnce_ = true;
    known_ = std::move(next);
    for (const QString& line : std::as_const(lines))
        ctx_.LogStatus(line);
}

void MountWatch::startWatching() {
    if (reporting_) return;
    reporting_ = true;
    reportedOnce_ = false;
    known_.clear();  // reports every mount watched now
    update();
}

void MountWatch::watchTable(bool on) {
    if (!on) {
        notifier_.reset();
        settle_.stop();
        return;
    }
    if (notifier_) return;
    const int fd = ctx_.env.mounts().changeDescriptor();
    if (fd < 0) return;  // changes are seen at the next poll cycle
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Exception);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &MountWatch::mountTableChanged);
}

void MountWatch::mountTableChanged() {
    if (!settle_.isActive()) settle_.start(kSettleMs);
}

void MountWatch::settled() {
    if (!ctx_.config.WatchMounts || ctx_.env.stopRequested()) return;
    // The agent polls only while its timer runs (not before its status page is up).
    PollCycle& cycle = ctx_.pollCycle;
    if (!cycle.pollTimerEnabled()) return;
    if (cycle.isCycleRunning()) {
        // Looked at again once the cycle is over: it may have read the table before the change.
        settle_.start(kBusyRetryMs);
        return;
    }
    QList<DiscoveredMount> now;
    if (!current(&now)) return;
    bool same = now.size() == known_.size();
    for (qsizetype i = 0; same && i < now.size(); ++i) {
        const auto k = known_.constFind(now[i].path);
        same = k != known_.cend() && k->device == now[i].device && k->type == now[i].type &&
               k->source == now[i].source;
    }
    // Mounts the rules leave out (containers' layers, memory file systems) change nothing.
    if (same) return;
    cycle.PollAll();
}

}  // namespace torvalen::core
