/*
 * Renders the last poll cycle's report in the Prometheus text format, with every family typed as
 * gauge. Per-resource families come first, their samples labelled by resource and description.
 * Single samples follow for the cycle, the alert mail and the build. Resources are first reduced
 * to distinct label sets, and each family lists them in report order, leaving out readings the
 * family does not apply to.
 */
#include "servers/MetricsPage.h"

#include <QSet>
#include <algorithm>

#include "core/CycleReport.h"
#include "core/MeasurementReasons.h"
#include "platform/ProductInfo.h"

namespace torvalen::servers {

namespace {

// Multiplier for alertLevelMB, 2^20 bytes: a level of 500 gives 524288000 bytes.
constexpr quint64 kBytesPerMB = 1048576;

// Writes the # HELP and # TYPE lines that head a family; the help text is inserted as is.
void family(QByteArray& out, const char* name, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " gauge\n";
}

// Milliseconds as seconds with three decimals: 1234 gives "1.234", and 0 gives "0.000".
QByteArray seconds(qint64 ms) {
    return QByteArray::number(static_cast<double>(ms) / 1000.0, 'f', 3);
}

}  // namespace

// Escapes backslash, double quote and newline, which a label value cannot hold raw in this format;
// every other byte, multi-byte UTF-8 included, passes unchanged.
QByteArray escapeLabelValue(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 8);
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray BuildMetricsPage(const core::CycleReport& report) {
    // The label sets of the resources shown, in table order.
    QList<QByteArray> labels;
    QList<const core::ResourceReading*> shown;
    QSet<QByteArray> seen;
    for (const core::ResourceReading& r : report.resources) {
        QByteArray l = "resource=\"" + escapeLabelValue(r.unc) + "\",description=\"" +
                       escapeLabelValue(r.description) + '"';
        // A mounted file system WatchMounts added; listed resources keep their label set.
        if (r.discovered) l += ",discovered=\"true\"";
        // A reading whose label set equals an earlier one is skipped, so no series repeats; the
        // first reading with those labels is the one shown.
        if (seen.contains(l)) continue;
        seen.insert(l);
        labels.append(l);
        shown.append(&r);
    }

    QByteArray out;
    // The reservation is only an estimate, based on the first label set's size; an empty report
    // reserves 1024 bytes.
    out.reserve(1024 + shown.size() * (6 * 64 + 6 * labels.value(0).size()));
    // `measuredOnly`: a resource whose measurement failed has no sample (a failure is not 0
    // bytes; its success, alert and reason series tell what happened).
    // `measuredOnly`: a resource whose measurement failed has no sample; `withInodes`: neither
    // has one whose volume reports no inodes.
    auto perResource = [&](const char* name, const char* help, auto value,
                           bool measuredOnly = false, bool withInodes = false) {
        family(out, name, help);
        for (qsizetype i = 0; i < shown.size(); ++i) {
            // The filters skip a resource's sample line but never the family's HELP and TYPE
            // lines, which appear even when no sample follows.
            if (measuredOnly && !shown[i]->measured()) continue;
            if (withInodes && shown[i]->inodes == 0) continue;
            out += name;
            out += '{';
            out += labels[i];
            out += "} ";
            out += value(*shown[i]);
            out += '\n';
        }
    };
    perResource(
        "torvalen_resource_free_bytes",
        "Free space available to the agent at the last poll cycle (no sample when the "
        "measurement failed).",
        [](const core::ResourceReading& r) { return QByteArray::number(r.freeBytes); }, true);
    perResource(
        "torvalen_resource_size_bytes",
        "Capacity of the resource's volume at the last poll cycle (no sample when the "
        "measurement failed).",
        [](const core::ResourceReading& r) { return QByteArray::number(r.totalBytes); }, true);
    perResource("torvalen_resource_alert_level_bytes",
                "Alert level: the resource is in alert when its free space is at or below it.",
                [](const core::ResourceReading& r) {
                    // Both factors are widened to qint64 before multiplying, so a large level does
                    // not overflow: 10000 MB gives 10485760000.
                    return QByteArray::number(static_cast<qint64>(r.alertLevelMB) *
                                              static_cast<qint64>(kBytesPerMB));
                });
    perResource(
        "torvalen_resource_measurement_success",
        "Whether the last measurement of the resource succeeded (1) or failed (0).",
        [](const core::ResourceReading& r) { return QByteArray(r.measured() ? "1" : "0"); });
    perResource("torvalen_resource_in_alert",
                "Whether the resource is in alert (1) or not (0) after the last poll cycle.",
                [](const core::ResourceReading& r) { return QByteArray(r.inAlert ? "1" : "0"); });

    // Days to full and inodes: present only where there is a value.
    family(out, "torvalen_resource_full_seconds",
           "Seconds until the resource's free space reaches zero at the rate it fell over the "
           "last ForecastHours; present only while there is a forecast.");
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // A negative fullSeconds means there is no forecast, and the resource gets no sample.
        if (shown[i]->fullSeconds < 0) continue;
        out += "torvalen_resource_full_seconds{";
        out += labels[i];
        out += "} ";
        // Capped at 1e15, then rounded half up to whole seconds: 86399.6 gives 86400.
        out += QByteArray::number(qint64(std::min(shown[i]->fullSeconds, 1e15) + 0.5));
        out += '\n';
    }
    perResource(
        "torvalen_resource_inodes",
        "Inodes of the resource's volume (no sample where the file system reports none, for "
        "shares, and when the measurement failed).",
        [](const core::ResourceReading& r) { return QByteArray::number(r.inodes); }, true, true);
    perResource(
        "torvalen_resource_inodes_free",
        "Free inodes of the resource's volume (no sample where the file system reports none, "
        "for shares, and when the measurement failed).",
        [](const core::ResourceReading& r) { return QByteArray::number(r.inodesFree); }, true,
        true);

    family(out, "torvalen_resource_measurement_failure_info",
           "Why the last measurement of a resource failed: not_found, access_denied, timeout, "
           "unreachable or other. Present only for resources whose measurement failed.");
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // Only failed readings get a sample. Its value is always 1, and the reason comes from
        // MeasurementReasons as a label.
        if (shown[i]->measured()) continue;
        out += "torvalen_resource_measurement_failure_info{";
        out += labels[i];
        out += ",reason=\"";
        out += core::MeasurementReasons::reasonLabel(shown[i]->error).toLatin1();
        out += "\"} 1\n";
    }

    family(out, "torvalen_last_poll_timestamp_seconds",
           "End of the last complete poll cycle, in seconds since the epoch (0 before the "
           "first).");
    out += "torvalen_last_poll_timestamp_seconds " + seconds(report.endedMs) + '\n';
    family(out, "torvalen_last_poll_duration_seconds", "Duration of the last complete poll cycle.");
    out += "torvalen_last_poll_duration_seconds " + seconds(report.durationMs) + '\n';
    family(out, "torvalen_resources", "Resources measured by the last complete poll cycle.");
    // Counts every reading in the report, including any skipped above for a repeated label set.
    out += "torvalen_resources " + QByteArray::number(report.resources.size()) + '\n';
    family(out, "torvalen_last_alert_mail_timestamp_seconds",
           "Start of the last alert mail attempt, in seconds since the epoch (0 when none was "
           "attempted since the agent started).");
    out += "torvalen_last_alert_mail_timestamp_seconds " + seconds(report.alertMailMs) + '\n';
    family(out, "torvalen_last_alert_mail_success",
           "Whether the last alert mail was taken by the mail server (1) or not (0); no sample "
           "while no alert mail was attempted since the agent started.");
    // An alertMailMs of 0 means no attempt, so the success family then has no sample while the
    // timestamp shows 0.
    if (report.alertMailMs != 0) {
        out += QByteArray("torvalen_last_alert_mail_success ") + (report.alertMailOk ? "1" : "0") +
               '\n';
    }
    family(out, "torvalen_build_info", "The agent's version; the value is always 1.");
    out += QByteArray("torvalen_build_info{version=\"") + product::kVersionText + "\"} 1\n";
    return out;
}

}  // namespace torvalen::servers
