#pragma once

#include <QLocale>
#include <QString>

#include "core/Links.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::mail {

class SMTPClient;

// The alert line a poll cycle adds to AgentContext::poll.AlertText for one resource in alert:
// five spaces, `subject` (the path, and " (description)" when there is one), the marker
// " .............<<<Alert Level>>>" and CR LF.
QString AlertLineText(const QString& subject);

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

private:
    QString webAddress();

    core::AgentContext& ctx_;
    SMTPClient& client_;
    QLocale locale_ = QLocale::system();
};

}  // namespace torvalen::mail
