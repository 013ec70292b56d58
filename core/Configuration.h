#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include "core/ResourceTable.h"

namespace torvalen::core {

class AgentContext;

// The configuration variables and the two operations that move them between the settings
// store (section "TORVALEN"), the setup window's fields and the resource list file.
class Configuration {
public:
    explicit Configuration(AgentContext& ctx) : ctx_(ctx) {}

    // What ConfigLoad makes of a missing or unusable value, and the shortest poll interval.
    static constexpr qint16 kDefaultWebPort = 80;
    static constexpr qint16 kDefaultNetPort = 111;
    static constexpr qint16 kMinPollInterval = 30;
    static constexpr qint16 kDefaultMeasureTimeout = 10;

    qint16 WebPort = 0;        // kDefaultWebPort when 0 or negative
    qint16 NetPort = 0;        // kDefaultNetPort when 0 or negative
    qint16 PollInterval = 0;   // seconds, at least kMinPollInterval
    bool DefAlertMB = false;   // new resources get DefAlertValue in MB (true) or percent (false)
    qint32 DefAlertValue = 0;  // 0 when negative
    QString UncListPath;       // set by the setup window's load step
    // Port of the metrics endpoint ("MetricsPort"); 0 or negative: off.
    qint16 MetricsPort = 0;
    // The network faces, read like MetricsPort (see docs/configuration.md): the addresses the
    // listeners bind ("ListenAddress", blanks or commas between them; empty: all), the client
    // networks they serve ("AllowedClients", CIDR; empty: all), and the metrics endpoint's TLS
    // certificate and key files and its users ("MetricsTLSCert", "MetricsTLSKey",
    // "MetricsUsers" as name:hash pairs).
    QString ListenAddress;
    QString AllowedClients;
    QString MetricsTLSCert;
    QString MetricsTLSKey;
    QString MetricsUsers;
    // Seconds a measurement may take before it counts as failed ("MeasureTimeout", default 10).
    qint16 MeasureTimeout = kDefaultMeasureTimeout;
    // Size in KB at which the event log file is moved aside and started anew ("EventLogMaxKB",
    // 10240 when missing, 0 or negative).
    static constexpr qint32 kDefaultEventLogMaxKB = 10240;
    qint32 EventLogMaxKB = kDefaultEventLogMaxKB;
    // Days to full and inodes, set by hand: the window of the forecast in hours
    // ("ForecastHours", 24 when missing or negative, 0 turns forecasts off, at most 8760), the
    // days under which a forecast is reported ("ForecastAlertDays", 0: off) and the share of free
    // inodes at or below which a resource is in alert ("InodeAlertPercent", 0: off, at most 100).
    static constexpr qint32 kDefaultForecastHours = 24;
    static constexpr qint32 kMaxForecastHours = 8760;
    qint32 ForecastHours = kDefaultForecastHours;
    qint32 ForecastAlertDays = 0;
    qint32 InodeAlertPercent = 0;
    // Every mounted local file system is a resource ("WatchMounts", False when missing), but
    // those the patterns of "WatchMountsExclude" name, and with those "WatchMountsInclude"
    // names (see MountWatch).
    bool WatchMounts = false;
    QString WatchMountsExclude;
    QString WatchMountsInclude;
    // The history of every resource in the state folder ("History", 1 when missing: on; 0 off;
    // set by hand).
    qint32 History = 1;

    // Loads the service control's properties, the mail settings and the "TORVALEN" settings,
    // shows them in the setup window (creating it on first use) and reloads the resource table
    // from the list file when that file exists. Reports only about the list file: one warning
    // per line skipped or changed (see listfile::parse; repeated only when the file's content
    // changes), and a file that exists but cannot be read (a folder or FIFO in its place, no
    // rights), which leaves the table as it was.
    void ConfigLoad();
    // False for a process that only reads (a command that changes nothing): the list file's
    // reports are the agent's to make, not repeated in the event log by every such command.
    bool reportsListFile = true;
    // Takes the ports from the setup window, saves the mail and "TORVALEN" settings, replaces
    // what the list file cannot hold (reported), sorts the table and replaces the list file
    // atomically. The first failure ends it and is reported as
    // "ERROR save[<number>] <description>"; the previous list file is then kept whole.
    // Returns false after such a failure.
    bool ConfigSave();

    // Reads the settings that no field of the setup window holds (core::agentSettings) from
    // the store into the variables above, with the load's rules; part of ConfigLoad.
    void loadAgentSettings();
    // Hands the stored text of such a setting to the next ConfigSave, which writes it with the
    // window's fields (`torvalen settings set` and the agent settings dialog save this way).
    void stageSetting(const QString& key, const QString& value);
    void clearStagedSettings() { staged_.clear(); }

    // The alert level the resource edit dialog proposes for a new resource: DefAlertValue
    // when DefAlertMB is set (megabytes), else the alert level of the table's empty slot 0.
    qint32 newResourceAlertLevel() const;
    // The default alert level of a resource of `totalMB`: `value` MB, or `percent` set, that
    // percentage of its size (0 at least, the largest level beyond 32 bits).
    static qint32 defaultAlertFor(bool percent, qint32 value, qint32 totalMB);

    static const char* const kSection;  // "TORVALEN"

private:
    void loadListFile();

    AgentContext& ctx_;
    QHash<QString, QString> staged_;  // written by the next ConfigSave
    QString lastListProblem_;         // the last read failure reported
    bool listWarned_ = false;         // the list as last parsed had line warnings, reported then
    // The digest of the list file as last parsed, and the table's content generation right
    // after: the same bytes give the same table, so while the table holds what they gave, a
    // cycle over a large list that did not change neither parses it again nor keeps a copy.
    QByteArray listDigest_;
    quint64 listContent_ = 0;
};

}  // namespace torvalen::core
