#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include "core/Links.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::mail {

class SMTPClient;

// The alert mail sent at the end of a poll cycle that found resources in alert: its body is
// built around the cycle's alert lines and handed to the SMTP client, which sends it to every
// recipient; the alert lines are emptied afterwards, whatever the outcome.
class AlertNotice : public core::AlertMailLink {
public:
    AlertNotice(core::AgentContext& ctx, SMTPClient& client);

    // Builds the body into the client's Message, sends it and waits for the session to end,
    // then empties the alert lines. Failures are reported by the client.
    Outcome SendAlertMail() override;
    // The body for the current alert lines, settings and time.
    QString composeBody();

    // Formats numbers, dates and times; the system's locale unless set.
    void setLocale(const QLocale& locale) { locale_ = locale; }

    // PollInterval in minutes with two decimals and the locale's separator, without a leading
    // zero: 900 gives "15.00", 30 gives ".50".
    static QString minutesText(qint16 pollInterval, const QLocale& locale);
    // The body's last line: `when` as the locale's short date, a space and its long time
    // without the time zone ("12 Dec 2026 20:30:54" in the C locale, never "... 20:30:54 UTC").
    static QString dateTimeText(const QDateTime& when, const QLocale& locale);

private:
    QString webAddress();

    core::AgentContext& ctx_;
    SMTPClient& client_;
    QLocale locale_ = QLocale::system();
};

}  // namespace torvalen::mail
