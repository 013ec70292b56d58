#include "core/Configuration.h"

#include <QCryptographicHash>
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

    loadListFile();
    // The mounted file systems WatchMounts adds are part of what the list file gave, as far
    // as the next load is concerned: an unchanged list and unchanged mounts are not parsed again.
    const bool asLoaded = ctx_.Resources.contentGeneration() == listContent_;
    ctx_.mounts.update();
    if (asLoaded) listContent_ = ctx_.Resources.contentGeneration();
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
}

qint32 Configuration::defaultAlertFor(bool percent, qint32 value, qint32 totalMB) {
    if (!percent) return value < 0 ? 0 : value;
    const double level = static_cast<double>(value) / 100.0 * totalMB;
    if (level <= 0) return 0;
    // Beyond 32 bits (a percentage far above 100 of a huge volume) the level is the largest one.
    return toInt32(level).value_or(2147483647);
}

qint32 Configuration::newResourceAlertLevel() const {
    return DefAlertMB ? DefAlertValue : ctx_.Resources.at(0).AlertLevel;
}

bool Configuration::ConfigSave() {
    auto fail = [&](int number, const QString& description) {
        ctx_.LogStatus(QStringLiteral("ERROR save[%1] %2").arg(number).arg(description));
        return false;
    };
    const auto web = toInt16(numericValue(ctx_.setup.txtWebPort()));
    if (!web) return fail(6, QStringLiteral("Overflow"));
    WebPort = *web;
    const auto net = toInt16(numericValue(ctx_.setup.txtNetPort()));
    if (!net) return fail(6, QStringLiteral("Overflow"));
    NetPort = *net;

    if (ctx_.mailSettings) ctx_.mailSettings->SMTPSettingsSave();

    const QString section = QString::fromLatin1(kSection);
    SettingsStore& s = ctx_.settings;
    s.SettingWrite(section, QStringLiteral("WebPort"), int(WebPort));
    s.SettingWrite(section, QStringLiteral("NetPort"), int(NetPort));
    s.SettingWrite(section, QStringLiteral("PollInterval"), int(PollInterval));
    s.SettingWrite(section, QStringLiteral("DefAlertMB"), DefAlertMB);
    s.SettingWrite(section, QStringLiteral("DefAlertValue"), DefAlertValue);
    for (auto it = staged_.cbegin(); it != staged_.cend(); ++it)
        s.SettingWrite(section, it.key(), it.value());
    staged_.clear();

    ResourceTable& table = ctx_.Resources;
    // The list file has no escape for a double quote, "{CR}" or a line break: such characters
    // are replaced in the entry itself, and reported, so that what is saved reads back whole.
    // The table is sorted afterwards, so that the file is in the order of the stored paths.
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).Discovered) continue;  // never saved
        ResourceEntry& e = table[i];
        const QString typed = e.UNC;
        const bool uncChanged = listfile::makeStorable(&e.UNC);
        const bool descChanged = listfile::makeStorable(&e.Description);
        if (uncChanged || descChanged) {
            ctx_.LogStatus(QStringLiteral("WARNING save: resource %1 held a double quote, \"{CR}\" "
                                          "or a line break, which the list file cannot keep; "
                                          "saved as %2 with the description \"%3\"")
                               .arg(typed, e.UNC, e.Description));
        }
    }
    table.ResourcesSort();
    if (UncListPath.isEmpty()) return fail(75, QStringLiteral("Path/File access error"));
    const platform::PlatformError err =
        ctx_.env.files().writeAtomically(UncListPath, listfile::format(table), 0644);
    // A list refused as untrusted was said when it was read: the save fails without a word more.
    if (err.refused && lastListProblem_.contains(err.message)) return false;
    if (!err.ok()) return fail(err.code, err.message);
    return true;
}

}  // namespace torvalen::core
