/*
 * Declares the Clock backed by the system's local time and the current thread's sleep.
 */
#pragma once

#include "platform/Clock.h"

namespace torvalen::platform {

class SystemClock : public Clock {
public:
    QDateTime now() override;
    void sleepMs(int ms) override;
    int utcOffsetMinutes() override;
    bool daylightInEffect() override;
};

}  // namespace torvalen::platform
