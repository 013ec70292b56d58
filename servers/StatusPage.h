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
// walks the table. `statusXmlUtf8`, when given, is the status document already encoded.
QByteArray BuildStatusPage(core::AgentContext& ctx, const QByteArray* statusXmlUtf8 = nullptr);

// One table row: "Error" for a CurrentMB of -1; highlighted when the alert level is at or above
// the free space ("Error" counting as 0).
QString statusPageRow(const QString& unc, qint32 currentMB, qint32 alertLevel,
                      const QString& description);

}  // namespace torvalen::servers
