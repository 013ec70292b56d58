#include "core/StatusDocument.h"

#include <QStringEncoder>
#include <algorithm>
#include <charconv>

namespace torvalen::core::statusdoc {

namespace {

const QLatin1String kCrLf("\r\n");
const QLatin1String kEnd("]]>");

void appendNumber(QString& out, qint64 n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out += QLatin1String(buf, static_cast<qsizetype>(r.ptr - buf));
}

// XML holds no C0 control character but TAB, LF and CR, nor U+FFFE and U+FFFF, not even as a
// character reference. A control character is written as its picture (U+2400 + code, "␁" for
// U+0001), U+FFFE and U+FFFF as U+FFFD; a CR as a reference between two sections, as a parser
// would read a CR inside a section as a line feed.
bool needsCare(char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF;
}

void appendCdata(QString& out, const QString& text) {
    out += QLatin1String("<![CDATA[");
    const QStringView all(text);
    const qsizetype n = all.size();
    qsizetype from = 0;  // start of the run not yet appended
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = all[i].unicode();
        if (c == u'>' && i >= 2 && all[i - 1] == u']' && all[i - 2] == u']') {
            // "]]" ends this section, ">" starts the next.
            out += all.mid(from, i - from);
            out += QLatin1String("]]><![CDATA[");
            from = i;
        } else if (needsCare(c)) {
            out += all.mid(from, i - from);
            from = i + 1;
            if (c == u'\r')
                out += QLatin1String("]]>&#13;<![CDATA[");
            else
                out += QChar(c < 0x20 ? char16_t(0x2400 + c) : char16_t(0xFFFD));
        }
    }
    out += all.mid(from);
    out += kEnd;
}

void appendHead(QString& out, const QString& unc, const QString& description, qint32 currentMB,
                qint32 alertLevel) {
    out += QLatin1String("<resource>\r\n<UNC>");
    appendCdata(out, unc);
    out += QLatin1String("</UNC>\r\n<Description>");
    appendCdata(out, description);
    out += QLatin1String("</Description>\r\n<CurrentMB><![CDATA[");
    appendNumber(out, currentMB == -1 ? 0 : currentMB);
    out += QLatin1String("]]></CurrentMB>\r\n<AlertLevel><![CDATA[");
    appendNumber(out, alertLevel);
    out += QLatin1String("]]></AlertLevel>\r\n");
}

void appendStatus(QString& out, bool inAlert, qint32 currentMB) {
    if (!inAlert)
        out += QLatin1String("<status><![CDATA[1]]></status>\r\n");
    else if (currentMB == -1)
        out += QLatin1String("<status><![CDATA[-1]]> </status>\r\n");
    else
        out += QLatin1String("<status><![CDATA[0]]> </status>\r\n");
}

}  // namespace

QString prolog() {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen>");
}

QString cdata(const QString& text) {
    QString out;
    appendCdata(out, text);
    return out;
}

QString resourceHead(const QString& unc, const QString& description, qint32 currentMB,
                     qint32 alertLevel) {
    QString s;
    s.reserve(160 + unc.size() + description.size());
    appendHead(s, unc, description, currentMB, alertLevel);
    return s;
}

QString statusLine(bool inAlert, qint32 currentMB) {
    QString s;
    appendStatus(s, inAlert, currentMB);
    return s;
}

QString resourceEnd() {
    return QStringLiteral("</resource>");
}

void appendResource(QString& out, const QString& unc, const QString& description, qint32 currentMB,
                    qint32 alertLevel, bool inAlert) {
    appendHead(out, unc, description, currentMB, alertLevel);
    appendStatus(out, inAlert, currentMB);
    out += QLatin1String("</resource>");
}

void appendResource(QString& out, const QString& unc, const QString& description, qint32 currentMB,
                    qint32 alertLevel, bool inAlert, const Extras& extras) {
    appendHead(out, unc, description, currentMB, alertLevel);
    appendStatus(out, inAlert, currentMB);
    if (extras.fullSeconds >= 0) {
        out += QLatin1String("<FullSeconds><![CDATA[");
        appendNumber(out, qint64(std::min(extras.fullSeconds, 1e15) + 0.5));
        out += QLatin1String("]]></FullSeconds>\r\n");
    }
    if (extras.inodes > 0) {
        out += QLatin1String("<Inodes><![CDATA[");
        appendNumber(out, qint64(extras.inodes));
        out += QLatin1String("]]></Inodes>\r\n<InodesFree><![CDATA[");
        appendNumber(out, qint64(extras.inodesFree));
        out += QLatin1String("]]></InodesFree>\r\n");
    }
    out += QLatin1String("</resource>");
}

void appendResource(QByteArray& out, QString& scratch, const QString& unc,
                    const QString& description, qint32 currentMB, qint32 alertLevel, bool inAlert,
                    const Extras* extras, bool discovered) {
    scratch.resize(0);  // keeps its room
    if (extras)
        appendResource(scratch, unc, description, currentMB, alertLevel, inAlert, *extras);
    else
        appendResource(scratch, unc, description, currentMB, alertLevel, inAlert);
    if (discovered) {
        scratch.chop(resourceEnd().size());
        scratch += QLatin1String("<Discovered><![CDATA[1]]></Discovered>\r\n</resource>");
    }
    // Stateless: every element is complete text, an unpaired surrogate is replaced where it
    // stands, as encoding the whole document at once would.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const qsizetype at = out.size();
    out.resize(at + utf8.requiredSpace(scratch.size()));
    char* end = utf8.appendToBuffer(out.data() + at, scratch);
    out.truncate(end - out.constData());
}

QString epilog() {
    return QLatin1String("</torvalen>") + kCrLf;
}

}  // namespace torvalen::core::statusdoc
