#include "mail/AlertNotice.h"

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
        if (c == QLatin1Char('\'')) quoted = !quoted;
        if (quoted || c != QLatin1Char('t')) {
            out += c;
            continue;
        }
        while (i + 1 < format.size() && format[i + 1] == QLatin1Char('t'))
            ++i;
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

AlertNotice::AlertNotice(core::AgentContext& ctx, SMTPClient& client)
    : ctx_(ctx), client_(client) {}

QString AlertNotice::minutesText(qint16 pollInterval, const QLocale& locale) {
    QString text = QString::number(double(pollInterval) / 60.0, 'f', 2);
    if (text.startsWith(QLatin1String("0.")))
        text.remove(0, 1);
    else if (text.startsWith(QLatin1String("-0.")))
        text.remove(1, 1);
    text.replace(QLatin1Char('.'), locale.decimalPoint());
    return text;
}

QString AlertNotice::webAddress() {
    if (ctx_.statusServers) return ctx_.statusServers->webLocalIP();
    return platform::TcpSocket().LocalIP();
}

QString AlertNotice::composeBody() {
    QString m =
        QStringLiteral("This is an automated message, please do not reply.") + kCrLf + kCrLf;
    m += QStringLiteral("This is an alert for the following resources:") + kCrLf + kCrLf;
    m += ctx_.poll.AlertText + kCrLf + kCrLf;
    m += QStringLiteral("This message will be sent approximately every ");
    m += minutesText(ctx_.config.PollInterval, locale_) + QStringLiteral(" minute(s) or so,");
    m += QStringLiteral("until the problem is resolved.");
    m += kCrLf + kCrLf + QStringLiteral("The live information from Torvalen may be viewed at:");
    m += kCrLf + QStringLiteral("http://") + webAddress() + QLatin1Char(':') +
         QString::number(ctx_.config.WebPort) + kCrLf;
    m += kCrLf + kCrLf + dateTimeText(ctx_.env.clock().now(), locale_);
    return m;
}

QString AlertNotice::dateTimeText(const QDateTime& when, const QLocale& locale) {
    return locale.toString(when, locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                                     withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

AlertNotice::Outcome AlertNotice::SendAlertMail() {
    const bool enabled = client_.mailEnabled();
    client_.Message = composeBody();
    const bool sent = client_.Send(QString());
    ctx_.poll.AlertText.clear();
    if (!enabled) return Outcome::Disabled;
    return sent ? Outcome::Sent : Outcome::Failed;
}

}  // namespace torvalen::mail
