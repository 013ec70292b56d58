#pragma once

#include <QDateTime>

namespace torvalen::platform {

// Time and waiting. Tests replace it to control time zones and skip sleeps.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() = 0;  // local date and time
    virtual void sleepMs(int ms) = 0;
    // Offset of local time from UTC in minutes (east positive) and whether daylight time is on.
    virtual int utcOffsetMinutes() = 0;
    virtual bool daylightInEffect() = 0;
};

}  // namespace torvalen::platform
