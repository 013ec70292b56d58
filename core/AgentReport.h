#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

#include "core/CycleReport.h"

namespace torvalen::core {

// What the running service says about itself, for the command line (`torvalen status`,
// `torvalen resources`): the file `agent-status.json` in the state folder, replaced atomically
// when the service starts (no cycle yet) and at the end of every poll cycle. Readers trust it
// only while the service manager reports the service running.
//
//   {"pid":123,"startedMs":...,"cycle":null}
//   {"pid":123,"startedMs":...,"cycle":{"endedMs":...,"durationMs":12,
//    "alertMailMs":0,"alertMailSent":false,"resources":[{"path":"/srv","description":"",
//    "alertMB":500,"freeMB":1200,"freeBytes":...,"totalBytes":...,"inAlert":false,
//    "reason":""}]}}
//
// Times are milliseconds since the epoch; `freeMB` is -1 and `reason` names the failure
// (MeasurementReasons::reasonText) for a resource that could not be measured. A mounted file
// system WatchMounts added has `"discovered":true` after its reason.
struct AgentReport {
    static const char* const kFileName;  // "agent-status.json"

    qint64 pid = 0;
    qint64 startedMs = 0;
    std::optional<CycleReport> cycle;
    // Filled by parse: for each of the cycle's resources the reason it could not be measured,
    // "" when it was (its reading's error is then None, else Other).
    QStringList reasons;

    // The file's bytes, written by hand (the service maps no JSON code for it).
    QByteArray format() const;
    // Reads the file; false, with `why`, when it is not one.
    static bool parse(const QByteArray& data, AgentReport* out, QString* why);
};

}  // namespace torvalen::core
