#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <optional>

#include "core/Links.h"
#include "mail/AlertSchedule.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::mail {

class SMTPClient;

// The alert mail sent at the end of a poll cycle that found resources in alert: its body is
// built around the cycle's alert lines and handed to the SMTP client, which sends it to every
// recipient; the alert lines are emptied afterwards, whatever the outcome.
//
// With the mail settings "ReminderMinutes" above 0 the alert mail is held back until it is due,
// and with "RecoveryNotice" resources that left alert get one recovery notice; see
// AlertSchedule, which keeps the alert state in a file of the state folder.
class AlertNotice : public core::AlertMailLink {
public:
    AlertNotice(core::AgentContext& ctx, SMTPClient& client);

    // Builds the body into the client's Message, sends it and waits for the session to end,
    // then empties the alert lines. Failures are reported by the client.
    Outcome SendAlertMail() override;
    // Plans the cycle's mails with the alert state; sends the alert mail when it is due (the
    // alert lines are emptied either way), then the recovery notice when one is due.
    Outcome CycleEnded(const QList<core::ResourceReading>& readings) override;
    // The body for the current alert lines, settings and time.
    QString composeBody();
    // The recovery notice for resources with these subjects: the alert mail's layout, with
    // "The following resources are no longer in alert:", the lines marked
    // " .............<<<Recovered>>>" and "This notice is sent once for each recovery.".
    QString composeRecoveryBody(const QStringList& subjects);
    // Sends the recovery notice with the subject kRecoverySubject; the client's Subject and
    // Message are as before afterwards.
    Outcome SendRecoveryNotice(const QStringList& subjects);
    static const char* const kRecoverySubject;  // "Torvalen: resources no longer in alert"

    AlertSchedule& schedule() { return schedule_; }

    // Formats numbers, dates and times; the system's locale unless set.
    void setLocale(const QLocale& locale) { locale_ = locale; }
    // The locale in use. The system's is looked up at the first mail: an agent that sends none
    // never loads the locale tables.
    const QLocale& locale();

    // Seconds in minutes with two decimals and the locale's separator, without a leading zero:
    // 900 gives "15.00", 30 gives ".50".
    static QString minutesText(qint32 seconds, const QLocale& locale);
    // The body's last line: `when` as the locale's short date, a space and its long time
    // without the time zone ("12 Dec 2026 20:30:54" in the C locale, never "... 20:30:54 UTC").
    static QString dateTimeText(const QDateTime& when, const QLocale& locale);

private:
    QString webAddress();
    // The body's end: the live-information link and the date and time.
    QString bodyEnd();

    core::AgentContext& ctx_;
    SMTPClient& client_;
    std::optional<QLocale> locale_;
    AlertSchedule schedule_;
};

}  // namespace torvalen::mail
