#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include "platform/Volumes.h"

namespace torvalen::core {

// Remembers which resources could not be measured, and why, across poll cycles, and words the
// event-log line for each change: a resource that starts failing, or fails for a new reason,
// gets one warning line; one that is measured again after failing gets one information line.
// Nothing is said while nothing changes.
class MeasurementReasons {
public:
    // The outcome of measuring `unc` (`subject` is how the line names it). Returns the line to
    // report, or "" when nothing changed.
    QString note(const QString& unc, const QString& subject, platform::VolumeError error,
                 qint32 currentMB);
    // Forgets resources that are no longer in the table.
    void keepOnly(const QSet<QString>& uncs);

    // "not found", "access denied", "time-out", "server unreachable", "other failure"; a share
    // path that timed out names its server: "time-out, server SRV does not answer".
    static QString reasonText(platform::VolumeError error, const QString& unc = QString());
    // The same as a label value: "not_found", "access_denied", "timeout", "unreachable",
    // "other" ("" for a successful measurement).
    static QString reasonLabel(platform::VolumeError error);

private:
    QHash<QString, platform::VolumeError> failing_;
};

}  // namespace torvalen::core
