#pragma once

#include <QString>
#include <QtGlobal>

#include "core/ResourceTable.h"
#include "platform/Env.h"

namespace torvalen::core {

// Measures free space in whole megabytes (1 MB = 1048576 bytes, rounded to the nearest, a half
// going to the even neighbour). -1 means the path could not be measured; a result above
// 2147483647 is clamped to 2147483647. Thread-safe as far as the volumes layer is.
class FreeSpaceProbe {
public:
    explicit FreeSpaceProbe(platform::Env& env) : env_(env) {}

    // Free megabytes available to this account. An empty path measures the current folder.
    // `why`, when given, receives the reason of a -1.
    qint32 FreeSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    // Capacity of the volume in megabytes, or -1.
    qint32 TotalSpaceMB(const QString& path, platform::VolumeError* why = nullptr);
    qint32 MeasureResource(const ResourceEntry& entry) { return FreeSpaceMB(entry.UNC); }

    bool ApiAvailable(const QString& library, const QString& function) {
        return env_.apiAvailable(library, function);
    }
    // Runs pending event handlers, then sleeps 300 ms.
    void YieldBriefly();

    static qint32 bytesToMB(quint64 bytes);

private:
    qint32 measure(const QString& path, bool total, platform::VolumeError* why);

    platform::Env& env_;
};

}  // namespace torvalen::core
