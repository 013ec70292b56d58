#pragma once

#include <QByteArray>
#include <QString>

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// The whole HTTP response of the status page (status line, headers and HTML) for the current
// state, in UTF-8: the seconds to the next timed poll (also the page's refresh time), the number
// of resources, the administrator's mail contact, then either "Polling..." while a cycle is
// measuring or the table of resources, and finally the last status document inside an HTML
// comment. Rows of resources at or below their alert level are highlighted; a failed
// measurement shows "Error". Texts are inserted as they stand. Sets IsServingPage while it
// walks the table.
//
// The page is the four pieces below one after the other, so that a server can keep the large
// ones, which change once a cycle, apart from the small one that changes every second.
QByteArray BuildStatusPage(core::AgentContext& ctx);

// From the status line to the table's header row, or while a cycle is measuring to the start of
// the comment: everything that shows the countdown.
QByteArray statusPageHead(core::AgentContext& ctx);
// The table's rows and the end of the table and of the body, up to the start of the comment;
// empty while a cycle is measuring. Sets IsServingPage while it walks the table.
QByteArray statusPageRows(core::AgentContext& ctx);
// Then the status document (ctx.poll.StatusXml, as it stands), and this end of the comment.
QByteArray statusPageEnd();

// One table row: "Error" for a CurrentMB of -1; highlighted when the alert level is at or above
// the free space ("Error" counting as 0).
QString statusPageRow(const QString& unc, qint32 currentMB, qint32 alertLevel,
                      const QString& description);

}  // namespace torvalen::servers
