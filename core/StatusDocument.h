#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The XML status document that a poll cycle builds and the XML status port serves:
//
//   <?xml version="1.0" encoding="UTF-8"?><torvalen><resource>CRLF
//   <UNC><![CDATA[...]]></UNC>CRLF
//   <Description><![CDATA[...]]></Description>CRLF
//   <CurrentMB><![CDATA[...]]></CurrentMB>CRLF
//   <AlertLevel><![CDATA[...]]></AlertLevel>CRLF
//   <status><![CDATA[1]]></status>CRLF            (or "-1"/"0" and a space before the end tag)
//   </resource>...</torvalen>CRLF
namespace torvalen::core::statusdoc {

// The prolog and the root start tag, without a line break.
QString prolog();

// A CDATA section holding `text` unchanged; every "]]>" inside it is split across two
// sections ("]]" ends one, ">" starts the next) so that the document stays well-formed.
QString cdata(const QString& text);

// "<resource>" and the UNC, Description, CurrentMB and AlertLevel lines. `currentMB` is the
// measurement; a failed one (-1) is written as 0.
QString resourceHead(const QString& unc, const QString& description, qint32 currentMB,
                     qint32 alertLevel);

// The status line: "1" when not in alert; in alert "-1" for a failed measurement, "0"
// otherwise, followed by one space before the end tag.
QString statusLine(bool inAlert, qint32 currentMB);

// "</resource>", without a line break.
QString resourceEnd();

// Appends one whole resource element (resourceHead, statusLine, resourceEnd) to `out`, without
// temporaries: a cycle appends one per resource.
void appendResource(QString& out, const QString& unc, const QString& description, qint32 currentMB,
                    qint32 alertLevel, bool inAlert);
// What a resource element carries beyond the lines above while days to full or inodes are
// reported ("ForecastAlertDays" or "InodeAlertPercent" set), each line only when there is a
// value, between the status line and "</resource>":
//   <FullSeconds><![CDATA[n]]></FullSeconds>CRLF    seconds until full (a forecast exists)
//   <Inodes><![CDATA[n]]></Inodes>CRLF                inodes of the volume (it has some)
//   <InodesFree><![CDATA[n]]></InodesFree>CRLF
struct Extras {
    double fullSeconds = -1;
    quint64 inodes = 0;
    quint64 inodesFree = 0;
};
void appendResource(QString& out, const QString& unc, const QString& description, qint32 currentMB,
                    qint32 alertLevel, bool inAlert, const Extras& extras);

// The same element appended in UTF-8, the form the document is kept and served in; `scratch`
// is reused from one element to the next. `extras`, when given, are written as above. A
// mounted file system WatchMounts added (`discovered`) gets one more line last, so a document
// without one is unchanged:
//   <Discovered><![CDATA[1]]></Discovered>CRLF
void appendResource(QByteArray& out, QString& scratch, const QString& unc,
                    const QString& description, qint32 currentMB, qint32 alertLevel, bool inAlert,
                    const Extras* extras = nullptr, bool discovered = false);

// The root end tag and CR LF.
QString epilog();

}  // namespace torvalen::core::statusdoc
