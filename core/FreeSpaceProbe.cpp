#include "core/FreeSpaceProbe.h"

#include <cmath>

namespace torvalen::core {

qint32 FreeSpaceProbe::bytesToMB(quint64 bytes) {
    const double mb = std::nearbyint(static_cast<double>(bytes) / 1048576.0);
    if (mb >= 2147483647.0)
        return 2147483647;
    return static_cast<qint32>(mb);
}

qint32 FreeSpaceProbe::measure(const QString& path, bool total, platform::VolumeError* why) {
    const QString target = path.isEmpty() ? env_.currentDirectory() : path;
    platform::VolumeSpace space;
    platform::VolumeError err = env_.volumes().query(target, &space);
    // A volume reporting under 10000 bytes of capacity is not a real volume.
    if (err == platform::VolumeError::None && space.totalBytes < 10000) {
        err = platform::VolumeError::Other;
    }
    if (why)
        *why = err;
    if (err != platform::VolumeError::None)
        return -1;
    return bytesToMB(total ? space.totalBytes : space.freeToCaller);
}

qint32 FreeSpaceProbe::FreeSpaceMB(const QString& path, platform::VolumeError* why) {
    return measure(path, false, why);
}

qint32 FreeSpaceProbe::TotalSpaceMB(const QString& path, platform::VolumeError* why) {
    return measure(path, true, why);
}

void FreeSpaceProbe::YieldBriefly() {
    env_.processEvents();
    env_.clock().sleepMs(300);
}

}  // namespace torvalen::core
