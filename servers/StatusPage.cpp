#include "servers/StatusPage.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"

namespace torvalen::servers {

namespace {
const QLatin1String kCrLf("\r\n");
}

QString statusPageRow(const QString& unc, qint32 currentMB, qint32 alertLevel,
                      const QString& description) {
    const bool failed = currentMB == -1;
    const QString freeCell = failed ? QStringLiteral("Error") : QString::number(currentMB);
    const bool highlight = alertLevel >= (failed ? 0 : currentMB);
    const QLatin1String pre(highlight ? "<BOLD><FONT SIZE=5 COLOR=FF0000>" : "");
    const QLatin1String post(highlight ? "</FONT></BOLD>" : "");
    QString row;
    row.reserve(120 + unc.size() + description.size() + 4 * (pre.size() + post.size()));
    row += QLatin1String("<TR><TD>") + pre + unc + post + QLatin1String("</TD>");
    row += QLatin1String("<TD ALIGN=RIGHT>") + pre + freeCell + post + QLatin1String("</TD>");
    row += QLatin1String("<TD ALIGN=RIGHT>") + pre + QString::number(alertLevel) + post +
           QLatin1String("</TD>");
    row += QLatin1String("<TD>") + pre + description + post + QLatin1String("</TD></TR>") + kCrLf;
    return row;
}

QString BuildStatusPage(core::AgentContext& ctx) {
    core::AgentContext::PollState& poll = ctx.poll;
    const QString remaining =
        QString::number(int(ctx.config.PollInterval) - int(poll.PollCountdown));
    const int last = ctx.Resources.count();
    const QString toName = ctx.mailContact ? ctx.mailContact->ToName() : QString();
    const QString toAddress = ctx.mailContact ? ctx.mailContact->ToAddress() : QString();

    QString page;
    page.reserve(1024 + (poll.IsPolling ? 0 : last * 160) + poll.StatusXml.size());
    page += QLatin1String("HTTP/1.0 200 OK") + kCrLf;
    page += QStringLiteral("Server: %1/%2.%3.%4")
                .arg(QLatin1String(product::kProductName))
                .arg(product::kVersionMajor)
                .arg(product::kVersionMinor)
                .arg(product::kVersionRevision) +
            kCrLf;
    page += QLatin1String("Content-type: text/html") + kCrLf + kCrLf;
    page += QLatin1String("<HTML><HEAD><TITLE>") + QLatin1String(product::kAppTitle) +
            QLatin1String("</TITLE></HEAD><BODY>") + kCrLf;
    page += QLatin1String("<META HTTP-EQUIV=\"Refresh\" Content=\"") + remaining +
            QLatin1String("\" > ") + kCrLf;
    page += QLatin1String("<B><FONT SIZE=5>") + QLatin1String(product::kAppTitle) +
            QLatin1String("</FONT></B><BR>") + kCrLf;
    page += QLatin1String("Monitored Resources: ") + QString::number(last) + QLatin1String("<BR>") +
            kCrLf;
    page += QLatin1String("Torvalen Administrator: ") + toName + QLatin1String(" (") + toAddress +
            QLatin1String(")<BR>") + kCrLf;
    if (poll.IsPolling) {
        page += QLatin1String("<BR><BR>Polling...<BR>Call back later.<BR><BR>") + kCrLf;
    } else {
        poll.IsServingPage = true;
        page +=
            QLatin1String("Next Poll in ") + remaining + QLatin1String(" seconds.<BR><BR>") + kCrLf;
        page += QLatin1String("<TABLE BORDER=3>") + kCrLf;
        page += QLatin1String(
                    "<TR><TD><B>Resource</B></TD><TD><B>Free Space</B></TD><TD><B>Alert "
                    "Level</B></TD><TD><B>Description</B></TD></TR>") +
                kCrLf;
        for (int i = 0; i <= last; ++i) {
            const core::ResourceEntry& e = ctx.Resources.at(i);
            if (!e.UNC.isEmpty())
                page += statusPageRow(e.UNC, e.CurrentMB, e.AlertLevel, e.Description);
        }
        page += QLatin1String("</TABLE>") + kCrLf;
        poll.IsServingPage = false;
    }
    page += QLatin1String("</BODY></HTML>") + kCrLf;
    page += QLatin1String("<!--") + kCrLf + poll.StatusXml + kCrLf + QLatin1String("-->");
    return page;
}

}  // namespace torvalen::servers
