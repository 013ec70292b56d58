/*
 * Builds the status page as UTF-8 in pieces: statusPageHead writes the headers and countdown,
 * statusPageRows the resource table unless a cycle is polling, and BuildStatusPage adds StatusXml
 * and the comment's end. PageWriter copies plain ASCII Latin-1 text directly and sends other text
 * through a stateless UTF-8 encoder. appendRow is a template so the same row code writes into a
 * PageWriter and into a QString for statusPageRow.
 */
#include "servers/StatusPage.h"

#include <QStringEncoder>
#include <charconv>

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"

namespace torvalen::servers {

namespace {

const QLatin1String kCrLf("\r\n");
const QLatin1String kHighlightPre("<BOLD><FONT SIZE=5 COLOR=FF0000>");
const QLatin1String kHighlightPost("</FONT></BOLD>");

// The page as UTF-8, written straight into its bytes: no UTF-16 copy of the page and no buffer
// for the worst case of the encoding, so building a page needs little more than its size.
class PageWriter {
public:
    explicit PageWriter(qsizetype reserve) { out_.reserve(reserve); }

    PageWriter& operator+=(QLatin1String s) {
        for (char ch : s) {
            // A Latin-1 byte of 0x80 or above takes two UTF-8 bytes, so the whole string goes
            // through the encoder; 0xE9 becomes C3 A9.
            if (quint8(ch) >= 0x80) return *this += QString(s);
        }
        out_.append(s.data(), s.size());
        return *this;
    }
    PageWriter& operator+=(QLatin1Char ch) {
        const char c = ch.toLatin1();
        return *this += QLatin1String(&c, 1);
    }
    PageWriter& operator+=(const QString& s) {
        // Stateless: every text is complete, an unpaired surrogate is replaced where it stands.
        const qsizetype at = out_.size();
        // Grows by the encoder's worst case, then truncates to the bytes actually written.
        out_.resize(at + encoder_.requiredSpace(s.size()));
        char* end = encoder_.appendToBuffer(out_.data() + at, s);
        out_.truncate(end - out_.constData());
        return *this;
    }
    PageWriter& operator+=(const QByteArray& utf8) {
        out_ += utf8;
        return *this;
    }

    // The page; the room left over is given back, as it is kept until the next change.
    QByteArray take() {
        out_.squeeze();
        // Leaves out_ empty, so the page can be taken once.
        return std::move(out_);
    }

private:
    QByteArray out_;
    QStringEncoder encoder_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
};

template <typename Out>
void appendNumber(Out& out, qint64 n) {
    // 24 chars hold any qint64, whose longest form with sign is 20.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out += QLatin1String(buf, static_cast<qsizetype>(r.ptr - buf));
}

// Appends without temporaries: the page is built once per change.
template <typename Out>
void appendRow(Out& out, const QString& unc, qint32 currentMB, qint32 alertLevel,
               const QString& description, bool inodeAlert = false) {
    const bool failed = currentMB == -1;
    // In alert for its free space, or for its inodes (InodeAlertPercent).
    const bool highlight = alertLevel >= (failed ? 0 : currentMB) || inodeAlert;
    const QLatin1String pre = highlight ? kHighlightPre : QLatin1String();
    const QLatin1String post = highlight ? kHighlightPost : QLatin1String();
    out += QLatin1String("<TR><TD>");
    out += pre;
    out += unc;
    out += post;
    out += QLatin1String("</TD><TD ALIGN=RIGHT>");
    out += pre;
    if (failed)
        out += QLatin1String("Error");
    else
        appendNumber(out, currentMB);
    out += post;
    out += QLatin1String("</TD><TD ALIGN=RIGHT>");
    out += pre;
    appendNumber(out, alertLevel);
    out += post;
    out += QLatin1String("</TD><TD>");
    out += pre;
    out += description;
    out += post;
    out += QLatin1String("</TD></TR>");
    out += kCrLf;
}

}  // namespace

QString statusPageRow(const QString& unc, qint32 currentMB, qint32 alertLevel,
                      const QString& description) {
    QString row;
    appendRow(row, unc, currentMB, alertLevel, description);
    return row;
}

namespace {

qsizetype rowsEstimate(const core::ResourceTable& table) {
    qsizetype estimate = 64;
    for (int i = 0; i <= table.count(); ++i) {
        const core::ResourceEntry& e = table.at(i);
        // Roughly 180 bytes of markup and numbers per row plus its two texts, so the writer seldom
        // grows.
        estimate += 180 + e.UNC.size() + e.Description.size();
    }
    return estimate;
}

// Ends the HTML and opens the comment that StatusXml goes into.
const QLatin1String kBodyEnd("</BODY></HTML>\r\n<!--\r\n");

}  // namespace

QByteArray statusPageHead(core::AgentContext& ctx) {
    const core::AgentContext::PollState& poll = ctx.poll;
    // PollInterval 300 with PollCountdown 120 gives 180, both the refresh time and the "Next Poll
    // in" value.
    const qint64 remaining = qint64(ctx.config.PollInterval) - qint64(poll.PollCountdown);
    PageWriter text(640);
    text += QLatin1String("HTTP/1.0 200 OK\r\nServer: ");
    text += QLatin1String(product::kProductName);
    text += QLatin1Char('/');
    appendNumber(text, product::kVersionMajor);
    text += QLatin1Char('.');
    appendNumber(text, product::kVersionMinor);
    text += QLatin1Char('.');
    appendNumber(text, product::kVersionRevision);
    text += kCrLf;
    text += QLatin1String("Content-type: text/html\r\n\r\n<HTML><HEAD><TITLE>");
    text += QLatin1String(product::kAppTitle);
    text += QLatin1String("</TITLE></HEAD><BODY>\r\n<META HTTP-EQUIV=\"Refresh\" Content=\"");
    appendNumber(text, remaining);
    text += QLatin1String("\" > \r\n<B><FONT SIZE=5>");
    text += QLatin1String(product::kAppTitle);
    text += QLatin1String("</FONT></B><BR>\r\nMonitored Resources: ");
    appendNumber(text, ctx.Resources.count());
    text += QLatin1String("<BR>\r\nTorvalen Administrator: ");
    // Without a mail contact the name and address stay empty, leaving " ()".
    if (ctx.mailContact) text += ctx.mailContact->ToName();
    text += QLatin1String(" (");
    if (ctx.mailContact) text += ctx.mailContact->ToAddress();
    text += QLatin1String(")<BR>\r\n");
    // While polling, the head ends the body itself and statusPageRows is empty, so the comment
    // follows directly.
    if (poll.IsPolling) {
        text += QLatin1String("<BR><BR>Polling...<BR>Call back later.<BR><BR>\r\n");
        text += kBodyEnd;
    } else {
        text += QLatin1String("Next Poll in ");
        appendNumber(text, remaining);
        text += QLatin1String(
            " seconds.<BR><BR>\r\n<TABLE BORDER=3>\r\n<TR><TD><B>Resource</B></TD><TD><B>Free "
            "Space</B></TD><TD><B>Alert Level</B></TD><TD><B>Description</B></TD></TR>\r\n");
    }
    return text.take();
}

QByteArray statusPageRows(core::AgentContext& ctx) {
    core::AgentContext::PollState& poll = ctx.poll;
    if (poll.IsPolling) return QByteArray();
    const core::ResourceTable& table = ctx.Resources;
    PageWriter text(rowsEstimate(table));
    poll.IsServingPage = true;
    for (int i = 0; i <= table.count(); ++i) {
        const core::ResourceEntry& e = table.at(i);
        // Entries with an empty UNC get no row.
        if (!e.UNC.isEmpty())
            appendRow(text, e.UNC, e.CurrentMB, e.AlertLevel, e.Description,
                      !poll.InodeAlerts.isEmpty() && poll.InodeAlerts.contains(e.UNC));
    }
    poll.IsServingPage = false;
    text += QLatin1String("</TABLE>\r\n");
    text += kBodyEnd;
    return text.take();
}

QByteArray statusPageEnd() {
    static const char kEnd[] = "\r\n-->";
    // Points at static storage without copying; the minus 1 drops the terminating zero.
    return QByteArray::fromRawData(kEnd, sizeof kEnd - 1);
}

QByteArray BuildStatusPage(core::AgentContext& ctx) {
    QByteArray page = statusPageHead(ctx);
    page += statusPageRows(ctx);
    // Goes between kBodyEnd's comment opening and statusPageEnd's close, so the document is hidden
    // from the rendered page.
    page += ctx.poll.StatusXml;
    page += statusPageEnd();
    return page;
}

}  // namespace torvalen::servers
