/*
 * Builds the alert and recovery mail bodies and sends them through the shared SMTPClient, whose
 * Subject and Message fields carry each mail. CycleEnded asks the AlertSchedule for a plan with
 * one clock reading, sends the alert mail only when the plan says it is due, and reports a sent
 * mail back with that same time. It then sends any recovery notice and tells the schedule once it
 * is done. The cycle's alert lines in ctx_.poll are emptied on every path, so they never carry
 * over into the next cycle.
 */
#include "mail/AlertNotice.h"

#include <algorithm>

#include "core/AgentContext.h"
#include "mail/SMTPClient.h"
#include "platform/TcpSocket.h"

namespace torvalen::mail {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// `format` without its time-zone fields (unquoted runs of "t") and the blanks that set them off.
QString withoutTimeZone(const QString& format) {
    QString out;
    out.reserve(format.size());
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // The quote is toggled before the test, so both quotes are copied and a "t" between them
        // is kept.
        if (c == QLatin1Char('\'')) quoted = !quoted;
        if (quoted || c != QLatin1Char('t')) {
            out += c;
            continue;
        }
        // A run such as "tttt" is one field and is dropped whole.
        while (i + 1 < format.size() && format[i + 1] == QLatin1Char('t'))
            ++i;
        // Only one side's blanks go: "HH:mm:ss t" gives "HH:mm:ss", and "t HH:mm" gives "HH:mm".
        if (!out.isEmpty() && out.back().isSpace()) {
            while (!out.isEmpty() && out.back().isSpace())
                out.chop(1);
        } else {
            while (i + 1 < format.size() && format[i + 1].isSpace())
                ++i;
        }
    }
    return out;
}

}  // namespace

const char* const AlertNotice::kRecoverySubject = "Torvalen: resources no longer in alert";

AlertNotice::AlertNotice(core::AgentContext& ctx, SMTPClient& client)
    : ctx_(ctx), client_(client), schedule_(ctx) {}

const QLocale& AlertNotice::locale() {
    if (!locale_) locale_ = QLocale::system();
    return *locale_;
}

QString AlertNotice::minutesText(qint32 seconds, const QLocale& locale) {
    // QString::number always writes "." regardless of locale, so the prefix tests and the replace
    // below can rely on it: 30 gives "0.50" then ".50", and -30 gives "-0.50" then "-.50".
    QString text = QString::number(double(seconds) / 60.0, 'f', 2);
    if (text.startsWith(QLatin1String("0.")))
        text.remove(0, 1);
    else if (text.startsWith(QLatin1String("-0.")))
        text.remove(1, 1);
    text.replace(QLatin1Char('.'), locale.decimalPoint());
    return text;
}

QString AlertNotice::webAddress() {
    // Without status servers, a fresh socket's local address is used.
    if (ctx_.statusServers) return ctx_.statusServers->webLocalIP();
    return platform::TcpSocket().LocalIP();
}

QString AlertNotice::composeBody() {
    QString m =
        QStringLiteral("This is an automated message, please do not reply.") + kCrLf + kCrLf;
    m += QStringLiteral("This is an alert for the following resources:") + kCrLf + kCrLf;
    // The days-to-full lines follow the alert lines (none while ForecastAlertDays is off).
    m += ctx_.poll.AlertText + ctx_.poll.ForecastText + kCrLf + kCrLf;
    m += QStringLiteral("This message will be sent approximately every ");
    // Under a reminder interval the mail repeats only that often (unless the alerts change).
    const qint32 every =
        std::max<qint32>(ctx_.config.PollInterval, qint32(client_.ReminderMinutes) * 60);
    m += minutesText(every, locale()) + QStringLiteral(" minute(s) or so,");
    m += QStringLiteral("until the problem is resolved.");
    return m + bodyEnd();
}

QString AlertNotice::bodyEnd() {
    QString m =
        kCrLf + kCrLf + QStringLiteral("The live information from Torvalen may be viewed at:");
    m += kCrLf + QStringLiteral("http://") + webAddress() + QLatin1Char(':') +
         QString::number(ctx_.config.WebPort) + kCrLf;
    m += kCrLf + kCrLf + dateTimeText(ctx_.env.clock().now(), locale());
    return m;
}

QString AlertNotice::composeRecoveryBody(const QStringList& subjects) {
    QString m =
        QStringLiteral("This is an automated message, please do not reply.") + kCrLf + kCrLf;
    m += QStringLiteral("The following resources are no longer in alert:") + kCrLf + kCrLf;
    for (const QString& subject : subjects)
        m += QLatin1String("     ") + subject + QLatin1String(" .............<<<Recovered>>>") +
             kCrLf;
    m += kCrLf + kCrLf + QStringLiteral("This notice is sent once for each recovery.");
    return m + bodyEnd();
}

QString AlertNotice::dateTimeText(const QDateTime& when, const QLocale& locale) {
    return locale.toString(when, locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                                     withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

AlertNotice::Outcome AlertNotice::SendAlertMail() {
    const bool enabled = client_.mailEnabled();
    client_.Message = composeBody();
    // Send is called even with mail off; in that case the outcome is Disabled, whatever Send
    // returned.
    const bool sent = client_.Send(QString());
    ctx_.poll.AlertText.clear();
    if (!enabled) return Outcome::Disabled;
    return sent ? Outcome::Sent : Outcome::Failed;
}

AlertNotice::Outcome AlertNotice::SendRecoveryNotice(const QStringList& subjects) {
    // Returns before Subject and Message are touched, so nothing needs restoring.
    if (!client_.mailEnabled()) return Outcome::Disabled;
    // Copies taken so the alert mail's subject and body survive the notice, whether it was sent or
    // not.
    const QString subject = client_.Subject;
    const QString message = client_.Message;
    client_.Subject = QLatin1String(kRecoverySubject);
    client_.Message = composeRecoveryBody(subjects);
    const bool sent = client_.Send(QString());
    client_.Subject = subject;
    client_.Message = message;
    return sent ? Outcome::Sent : Outcome::Failed;
}

AlertNotice::Outcome AlertNotice::CycleEnded(const QList<core::ResourceReading>& readings) {
    // The same millisecond time is used for planning and for recording the sent mail.
    const qint64 now = ctx_.env.clock().now().toMSecsSinceEpoch();
    const AlertSchedule::Plan plan =
        schedule_.plan(readings, now, client_.ReminderMinutes, client_.RecoveryNotice);
    // A cycle with no alert lines reports Disabled.
    Outcome outcome = Outcome::Disabled;
    if (!ctx_.poll.AlertText.isEmpty()) {
        if (plan.alertMailDue) {
            outcome = SendAlertMail();
            // Only a sent mail is recorded, so a failed or disabled one leaves the mail due again
            // next cycle.
            if (outcome == Outcome::Sent) schedule_.alertMailSent(now);
        } else {
            outcome = Outcome::HeldBack;
        }
    }
    // Also cleared when the mail was held back, so held-back lines are not sent with the next
    // mail.
    ctx_.poll.AlertText.clear();
    // While a stop is requested the notice is not sent; the schedule keeps the resources waiting.
    if (!plan.recovered.isEmpty() && !ctx_.env.stopRequested()) {
        // A notice that failed is tried again in the next cycle; with mail off it is dropped.
        if (SendRecoveryNotice(plan.recovered) != Outcome::Failed) schedule_.recoveryNoticeDone();
    }
    return outcome;
}

}  // namespace torvalen::mail
