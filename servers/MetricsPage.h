#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::core {
struct CycleReport;
}

namespace torvalen::servers {

// The metrics of the last complete poll cycle in the Prometheus text exposition format
// (version 0.0.4), UTF-8, every family with its HELP and TYPE lines:
//
//   per resource, labelled resource (the path) and description:
//     torvalen_resource_free_bytes, torvalen_resource_size_bytes,
//     torvalen_resource_alert_level_bytes, torvalen_resource_measurement_success (0/1),
//     torvalen_resource_in_alert (0/1), and for a failed measurement
//     torvalen_resource_measurement_failure_info{...,reason="..."} 1;
//   per agent: torvalen_last_poll_timestamp_seconds, torvalen_last_poll_duration_seconds,
//     torvalen_resources, torvalen_last_alert_mail_timestamp_seconds,
//     torvalen_last_alert_mail_success, torvalen_build_info{version="..."} 1.
//
// A failed measurement has no free and total bytes sample (its success, alert and failure
// series stay), and torvalen_last_alert_mail_success has no sample before the first attempt.
// Entries that repeat both the path and the description of an earlier one are left out, so
// that every series is unique; torvalen_resources still counts them.
QByteArray BuildMetricsPage(const core::CycleReport& report);

// A label value with backslash, double quote and line feed escaped.
QByteArray escapeLabelValue(const QString& value);

}  // namespace torvalen::servers
