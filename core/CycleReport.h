#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include "platform/Volumes.h"

namespace torvalen::core {

// One resource as the last complete poll cycle found it.
struct ResourceReading {
    QString unc;
    QString description;
    qint32 alertLevelMB = 0;
    qint32 currentMB = -1;   // as stored in the table: -1 when the measurement failed
    quint64 freeBytes = 0;   // available to the agent's account; 0 when the measurement failed
    quint64 totalBytes = 0;  // capacity of the volume; 0 when the measurement failed
    platform::VolumeError error = platform::VolumeError::None;
    bool inAlert = false;
    // Days to full: seconds until free space reaches zero, -1 without a forecast. Inodes of
    // the volume and free ones, 0 where it has none; inodeAlert: in alert for its inodes.
    double fullSeconds = -1;
    quint64 inodes = 0;
    quint64 inodesFree = 0;
    bool inodeAlert = false;
    // A mounted file system WatchMounts added, not a path of the list.
    bool discovered = false;

    bool measured() const { return error == platform::VolumeError::None; }
};

// What the last complete poll cycle found and when, for the metrics endpoint. Replaced as a
// whole at the end of each cycle, so a reader never sees a half-measured table.
struct CycleReport {
    QList<ResourceReading> resources;  // in table order, entries with a path only
    qint64 endedMs = 0;                // end of the cycle, ms since the epoch; 0: none yet
    qint64 durationMs = 0;
    // The last alert mail: when it was attempted (ms since the epoch, 0: never) and whether
    // the server took it.
    qint64 alertMailMs = 0;
    bool alertMailOk = false;
    // Counts completed cycles and mail attempts, so that readers can keep what they built from
    // an unchanged report.
    quint64 generation = 0;
};

}  // namespace torvalen::core
