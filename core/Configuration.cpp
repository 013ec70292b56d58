#include "core/Configuration.h"

#include <QCryptographicHash>
#include <QSet>
#include <algorithm>

#include "core/AgentContext.h"
#include "core/Convert.h"
#include "platform/ProductInfo.h"

namespace torvalen::core {

const char* const Configuration::kSection = "TORVALEN";

namespace {

// Properties of the service control, set by number in this order on every load.
void configureServiceControl(ServiceControlLink* control) {
    if (!control) return;
    control->setProperty(5, QString::fromLatin1(product::kDisplayName));
    control->setProperty(9, QString::fromLatin1(product::kServiceName));
    control->setProperty(6, false);
    control->setProperty(10, 2);
    control->setProperty(2, 3);
}

}  // namespace

void Configuration::ConfigLoad() {
    const QString section = QString::fromLatin1(kSection);
    SettingsStore& s = ctx_.settings;

    configureServiceControl(ctx_.serviceControl);
    if (ctx_.mailSettings) ctx_.mailSettings->SMTPSettingsLoad();

    if (const auto v = toInt16(numericValue(s.SettingRead(section, QStringLiteral("WebPort"))))) {
        WebPort = *v;
    }
    if (WebPort <= 0) WebPort = kDefaultWebPort;
    if (const auto v = toInt16(numericValue(s.SettingRead(section, QStringLiteral("NetPort"))))) {
        NetPort = *v;
    }
    if (NetPort <= 0) NetPort = kDefaultNetPort;
    if (const auto v =
            toInt16(numericValue(s.SettingRead(section, QStringLiteral("PollInterval"))))) {
        PollInterval = *v;
    }
    if (PollInterval < kMinPollInterval) PollInterval = kMinPollInterval;
    if (const auto v = toBool(s.SettingRead(section, QStringLiteral("DefAlertMB")))) {
        DefAlertMB = *v;
    }
    if (const auto v =
            toInt32(numericValue(s.SettingRead(section, QStringLiteral("DefAlertValue"))))) {
        DefAlertValue = *v;
    }
    if (DefAlertValue < 0) DefAlertValue = 0;
    loadAgentSettings();

    // Showing the settings creates the setup window's state first (its load step runs a
    // nested ConfigLoad).
    SetupModel& setup = ctx_.setup;
    setup.ensureCreated();
    setup.setTxtInterval(QString::number(PollInterval));
    setup.setTxtWebPort(QString::number(WebPort));
    setup.setTxtNetPort(QString::number(NetPort));
    setup.setTxtDefaultAlertLevel(QString::number(DefAlertValue));
    setup.setOptDefAlerttype(DefAlertMB ? 0 : 1);
    // What a save would write for the values just loaded: it writes only what differs.
    s.captureBaseline([this] { writeSettings(); });

    loadListFile();
    // The mounted file systems WatchMounts adds are part of what the list file gave, as far
    // as the next load is concerned: an unchanged list and unchanged mounts are not parsed again.
    const bool asLoaded = ctx_.Resources.contentGeneration() == listContent_;
    ctx_.mounts.update();
    if (asLoaded) listContent_ = ctx_.Resources.contentGeneration();
}

void Configuration::writeSettings() {
    const QString section = QString::fromLatin1(kSection);
    SettingsStore& s = ctx_.settings;
    s.SettingWrite(section, QStringLiteral("WebPort"), int(WebPort));
    s.SettingWrite(section, QStringLiteral("NetPort"), int(NetPort));
    s.SettingWrite(section, QStringLiteral("PollInterval"), int(PollInterval));
    s.SettingWrite(section, QStringLiteral("DefAlertMB"), DefAlertMB);
    s.SettingWrite(section, QStringLiteral("DefAlertValue"), DefAlertValue);
}

void Configuration::trackChanges(bool track) {
    track_ = track;
    if (track)
        captureListBaseline();
    else
        listBaseline_ = {};
}

void Configuration::captureListBaseline() {
    listBaseline_.clear();
    if (!track_) return;
    const ResourceTable& table = ctx_.Resources;
    listBaseline_.reserve(table.count());
    for (int i = 1; i <= table.count(); ++i) {
        const ResourceEntry& e = table.at(i);
        if (!e.Discovered)
            listBaseline_.insert(table.idAt(i), {e.UNC, e.Description, e.AlertLevel});
    }
}

void Configuration::loadAgentSettings() {
    const QString section = QString::fromLatin1(kSection);
    SettingsStore& s = ctx_.settings;
    // Read like WebPort.
    if (const auto v =
            toInt16(numericValue(s.SettingRead(section, QStringLiteral("MetricsPort"))))) {
        MetricsPort = *v;
    }
    if (MetricsPort < 0) MetricsPort = 0;
    ListenAddress = s.SettingRead(section, QStringLiteral("ListenAddress")).trimmed();
    AllowedClients = s.SettingRead(section, QStringLiteral("AllowedClients")).trimmed();
    MetricsTLSCert = s.SettingRead(section, QStringLiteral("MetricsTLSCert")).trimmed();
    MetricsTLSKey = s.SettingRead(section, QStringLiteral("MetricsTLSKey")).trimmed();
    MetricsUsers = s.SettingRead(section, QStringLiteral("MetricsUsers")).trimmed();
    if (const auto v =
            toInt16(numericValue(s.SettingRead(section, QStringLiteral("MeasureTimeout"))))) {
        MeasureTimeout = *v;
    }
    if (MeasureTimeout <= 0) MeasureTimeout = kDefaultMeasureTimeout;
    ctx_.probe.setTimeoutMs(MeasureTimeout * 1000);
    // The size in KB at which the event log file starts anew.
    if (const auto v =
            toInt32(numericValue(s.SettingRead(section, QStringLiteral("EventLogMaxKB"))))) {
        EventLogMaxKB = *v;
    }
    if (EventLogMaxKB <= 0) EventLogMaxKB = kDefaultEventLogMaxKB;
    ctx_.env.eventLog().setSizeLimit(qint64(EventLogMaxKB) * 1024);
    // Days to full and inodes; a missing or unusable value is the default.
    const auto number = [&](const char* key, qint32 fallback, qint32 max) {
        const QString text = s.SettingRead(section, QLatin1String(key));
        const auto v = toInt32(numericValue(text));
        if (text.trimmed().isEmpty() || !v || *v < 0) return fallback;
        return std::min(*v, max);
    };
    ForecastHours = number("ForecastHours", kDefaultForecastHours, kMaxForecastHours);
    ForecastAlertDays = number("ForecastAlertDays", 0, 2147483647);
    InodeAlertPercent = number("InodeAlertPercent", 0, 100);
    WatchMounts = toBool(s.SettingRead(section, QStringLiteral("WatchMounts"))).value_or(false);
    WatchMountsExclude = s.SettingRead(section, QStringLiteral("WatchMountsExclude")).trimmed();
    WatchMountsInclude = s.SettingRead(section, QStringLiteral("WatchMountsInclude")).trimmed();
    History = number("History", 1, 1);
}

void Configuration::stageSetting(const QString& key, const QString& value) {
    staged_.insert(key, value);
}

void Configuration::loadListFile() {
    if (UncListPath.isEmpty()) return;
    QByteArray data;
    constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;  // a larger list is refused unread
    const platform::PlatformError err = ctx_.env.files().readAll(UncListPath, &data, kMaxFileSize);
    if (!err.ok()) {
        // A missing file leaves the table as it is, silently. Any other failure (a folder or
        // a FIFO in its place, no rights) leaves it as well, and is reported once until the
        // reason changes.
        if (err.code == 53 || err.code == 76) {
            lastListProblem_.clear();
            return;
        }
        const QString problem = err.refused
                                    ? QStringLiteral("WARNING list file ") + err.message
                                    : QStringLiteral(
                                          "WARNING list file %1 cannot be read (%2); the resource "
                                          "list is kept as it was")
                                          .arg(UncListPath, err.message);
        // A refused file is said all the same: someone may have put it there.
        if (problem != lastListProblem_ && (reportsListFile || err.refused))
            ctx_.LogStatus(problem);
        lastListProblem_ = problem;
        return;
    }
    lastListProblem_.clear();
    // A digest rather than the bytes: a list of 32767 paths is not held twice.
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    if (digest == listDigest_ && ctx_.Resources.contentGeneration() == listContent_) {
        // Unchanged, and the table still holds what it gave: every CurrentMB -1 again; its
        // warnings were given.
        ctx_.Resources.resetMeasurements();
        ctx_.setup.RefreshGrid();
        return;
    }
    ctx_.Resources.ResourcesClear();
    QStringList warnings;
    listfile::parse(data, &ctx_.Resources, &warnings);
    // The file is read every poll cycle: its faults are reported when its content changes.
    const bool sameContent = digest == listDigest_;
    listDigest_ = digest;
    if (!warnings.isEmpty() && (!listWarned_ || !sameContent) && reportsListFile) {
        constexpr qsizetype kMaxLines = 100;
        for (qsizetype i = 0; i < warnings.size() && i < kMaxLines; ++i) {
            ctx_.LogStatus(
                QStringLiteral("WARNING list file %1, %2").arg(UncListPath, warnings[i]));
        }
        if (warnings.size() > kMaxLines) {
            ctx_.LogStatus(QStringLiteral("WARNING list file %1: %2 more lines were skipped or "
                                          "changed")
                               .arg(UncListPath)
                               .arg(warnings.size() - kMaxLines));
        }
    }
    listWarned_ = !warnings.isEmpty();  // for the content of listDigest_
    ctx_.setup.RefreshGrid();           // sorts the table: part of what the file gives
    listContent_ = ctx_.Resources.contentGeneration();
    captureListBaseline();
}

qint32 Configuration::defaultAlertFor(bool percent, qint32 value, qint32 totalMB) {
    if (!percent) return value < 0 ? 0 : value;
    const double level = static_cast<double>(value) / 100.0 * totalMB;
    if (level <= 0) return 0;
    // Beyond 32 bits (a percentage far above 100 of a huge volume) the level is the largest
    // one.
    return toInt32(level).value_or(2147483647);
}

qint32 Configuration::newResourceAlertLevel() const {
    return DefAlertMB ? DefAlertValue : ctx_.Resources.at(0).AlertLevel;
}

namespace {

using ListEntry = Configuration::ListEntry;

ListEntry listEntryOf(const ResourceEntry& e) {
    return {e.UNC, e.Description, e.AlertLevel};
}

// The entry of `table` that stood as `was` when this writer loaded it: the same entry still,
// else the first with its path; 0 when there is none.
int findEntry(const ResourceTable& table, const ListEntry& was) {
    int samePath = 0;
    for (int i = 1; i <= table.count(); ++i) {
        const ResourceEntry& e = table.at(i);
        if (e.UNC != was.UNC) continue;
        if (listEntryOf(e) == was) return i;
        if (samePath == 0) samePath = i;
    }
    return samePath;
}

void setEntry(ResourceTable& table, int index, const ListEntry& to) {
    ResourceEntry& e = table[index];
    e.UNC = to.UNC;
    e.Description = to.Description;
    e.AlertLevel = to.AlertLevel;
}

}  // namespace

bool Configuration::reportSaveError(const QString& text) {
    saveError_ = text;
    ctx_.LogStatus(text);
    return false;
}

bool Configuration::saveListFile() {
    ResourceTable& table = ctx_.Resources;
    platform::FileStore& files = ctx_.env.files();
    const int mode = ctx_.env.fileMode(0644);
    if (!track_) {
        const platform::PlatformError err =
            files.writeAtomically(UncListPath, listfile::format(table), mode);
        if (!err.ok()) {
            return reportSaveError(
                QStringLiteral("ERROR save[%1] %2").arg(err.code).arg(err.message));
        }
        return true;
    }
    // What this writer changed since it loaded the list: entries removed, changed and added.
    QList<ListEntry> removed;
    QList<std::pair<ListEntry, ListEntry>> changed;
    QList<ListEntry> added;
    QSet<quint64> present;
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).Discovered) continue;  // never saved
        const quint64 id = table.idAt(i);
        present.insert(id);
        const ListEntry now = listEntryOf(table.at(i));
        const auto was = listBaseline_.constFind(id);
        if (was == listBaseline_.constEnd())
            added << now;
        else if (!(*was == now))
            changed.append({*was, now});
    }
    for (auto it = listBaseline_.cbegin(); it != listBaseline_.cend(); ++it) {
        if (!present.contains(it.key())) removed << it.value();
    }
    // The list file as it is now.
    QByteArray bytes;
    const platform::PlatformError readErr = files.readAll(UncListPath, &bytes, 64LL * 1024 * 1024);
    const bool missing = readErr.code == 53;
    if (!readErr.ok() && !missing) {
        // A refused file was reported with its reason when it was loaded: said once, not twice.
        return reportSaveError(QStringLiteral("ERROR save[%1] %2 cannot be read to merge the "
                                              "changes into it (%3)")
                                   .arg(readErr.code)
                                   .arg(UncListPath, readErr.refused
                                                         ? QStringLiteral("it was refused")
                                                         : readErr.message));
    }
    if (removed.isEmpty() && changed.isEmpty() && added.isEmpty() && !missing) {
        // Nothing of this writer's to save; the table shows what the file holds now.
        if (QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != listDigest_)
            loadListFile();
        return true;
    }
    ResourceTable merged;
    listfile::parse(bytes, &merged);
    for (const ListEntry& was : removed) {
        if (const int i = findEntry(merged, was)) merged.ResourceDelete(i);
    }
    const auto put = [&merged](const ListEntry& was, const ListEntry& now) {
        int i = findEntry(merged, was);
        if (i == 0 && was.UNC != now.UNC) i = findEntry(merged, now);
        if (i != 0)
            setEntry(merged, i, now);
        else
            merged.ResourceAdd(now.UNC, now.Description, now.AlertLevel);
    };
    for (const auto& [was, now] : changed)
        put(was, now);
    for (const ListEntry& now : added)
        put(now, now);
    merged.ResourcesSort();
    const QByteArray text = listfile::format(merged);
    const platform::PlatformError err = files.writeAtomically(UncListPath, text, mode);
    if (!err.ok()) {
        // The table keeps this writer's changes for the next save.
        return reportSaveError(
            QStringLiteral("ERROR save[%1] %2: %3").arg(err.code).arg(err.message, UncListPath));
    }
    // Where others changed the list too, the table becomes the merged list (measurements of
    // the paths it held are kept); otherwise it stays as it is, identifiers included.
    QList<ListEntry> listed;
    QList<ResourceEntry> discovered;
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).Discovered)
            discovered << table.at(i);
        else
            listed << listEntryOf(table.at(i));
    }
    bool same = merged.count() == listed.size();
    for (int i = 1; same && i <= merged.count(); ++i)
        same = listEntryOf(merged.at(i)) == listed.at(i - 1);
    if (!same) {
        QHash<QString, qint32> measured;
        for (int i = 1; i <= table.count(); ++i)
            measured.insert(table.at(i).UNC, table.at(i).CurrentMB);
        table.ResourcesClear();
        for (int i = 1; i <= merged.count(); ++i) {
            const ResourceEntry& e = merged.at(i);
            table.ResourceAdd(e.UNC, e.Description, e.AlertLevel);
            table.setCurrentMB(table.count(), measured.value(e.UNC, -1));
        }
        // The mounted file systems of WatchMounts stay as they were.
        for (const ResourceEntry& e : discovered) {
            table.DiscoveredAdd(e.UNC, e.Description, e.AlertLevel);
            table.setCurrentMB(table.count(), e.CurrentMB);
        }
        ctx_.setup.RefreshGrid();
    }
    listDigest_ = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    listWarned_ = false;
    listContent_ = table.contentGeneration();
    captureListBaseline();
    return true;
}

bool Configuration::ConfigSave() {
    saveError_.clear();
    auto fail = [&](int number, const QString& description) {
        return reportSaveError(QStringLiteral("ERROR save[%1] %2").arg(number).arg(description));
    };
    const auto web = toInt16(numericValue(ctx_.setup.txtWebPort()));
    if (!web) return fail(6, QStringLiteral("Overflow"));
    WebPort = *web;
    const auto net = toInt16(numericValue(ctx_.setup.txtNetPort()));
    if (!net) return fail(6, QStringLiteral("Overflow"));
    NetPort = *net;

    ctx_.settings.takeFailures();  // from earlier writes, reported by their own callers
    if (ctx_.mailSettings) ctx_.mailSettings->SMTPSettingsSave();
    writeSettings();
    for (auto it = staged_.cbegin(); it != staged_.cend(); ++it)
        ctx_.settings.SettingWrite(QString::fromLatin1(kSection), it.key(), it.value());
    staged_.clear();
    int code = 0;
    const QStringList unsaved = ctx_.settings.takeFailures(&code);
    if (!unsaved.isEmpty()) {
        return fail(code, QStringLiteral("the settings hive %1 was not written: %2")
                              .arg(platform::settingsFile(ctx_.env, QStringLiteral("hklm.reg")),
                                   unsaved.join(QStringLiteral(", "))));
    }

    ResourceTable& table = ctx_.Resources;
    // The list file has no escape for a double quote, "{CR}" or a line break: such characters
    // are replaced in the entry itself, and reported, so that what is saved reads back whole.
    // The table is sorted afterwards, so that the file is in the order of the stored paths.
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).Discovered) continue;  // never saved
        const QString typed = table.at(i).UNC;
        QString unc = typed;
        QString description = table.at(i).Description;
        const bool uncChanged = listfile::makeStorable(&unc);
        if (!listfile::makeStorable(&description) && !uncChanged) continue;
        ResourceEntry& e = table[i];
        e.UNC = unc;
        e.Description = description;
        ctx_.LogStatus(QStringLiteral("WARNING save: resource %1 held a double quote, \"{CR}\" "
                                      "or a line break, which the list file cannot keep; "
                                      "saved as %2 with the description \"%3\"")
                           .arg(typed, e.UNC, e.Description));
    }
    table.ResourcesSort();
    if (UncListPath.isEmpty()) return fail(75, QStringLiteral("Path/File access error"));
    return saveListFile();
}

}  // namespace torvalen::core
