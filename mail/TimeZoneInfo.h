#pragma once

#include <QLocale>
#include <QString>

#include "platform/Clock.h"

namespace torvalen::mail {

// The value of the Date header of an outgoing mail: the current UTC time as
// "dd-Mon-yyyy hh:mm:ss GMT" (for instance "12-Dec-2026 20:30:54 GMT"), with the English month
// abbreviation in every locale and the time separator of `locale`. The offset from UTC is the
// system time zone's current one, daylight time included when it is in effect.
QString MailDate(platform::Clock& clock, const QLocale& locale = QLocale::system());

// The separator between hours and minutes in the locale's time format (":" in most).
QString timeSeparator(const QLocale& locale);

}  // namespace torvalen::mail
