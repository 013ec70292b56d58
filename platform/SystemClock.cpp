/*
 * Implements Clock with the real local time, and sleeps block the calling thread.
 */
#include "platform/SystemClock.h"

#include <QThread>
#include <QTimeZone>

namespace torvalen::platform {

QDateTime SystemClock::now() {
    return QDateTime::currentDateTime();
}

void SystemClock::sleepMs(int ms) {
    if (ms > 0) QThread::msleep(static_cast<unsigned long>(ms));
}

// offsetFromUtc is in seconds, so 3600 gives 60 minutes.
int SystemClock::utcOffsetMinutes() {
    return QDateTime::currentDateTime().offsetFromUtc() / 60;
}

bool SystemClock::daylightInEffect() {
    return QTimeZone::systemTimeZone().isDaylightTime(QDateTime::currentDateTime());
}

}  // namespace torvalen::platform
