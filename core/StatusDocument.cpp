#include "core/StatusDocument.h"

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

void appendCdata(QString& out, const QString& text) {
    out += QLatin1String("<![CDATA[");
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(kEnd, from)) >= 0; from = at + 2) {
        out += QStringView(text).mid(from, at + 2 - from);
        out += QLatin1String("]]><![CDATA[");
    }
    out += QStringView(text).mid(from);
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

QString epilog() {
    return QLatin1String("</torvalen>") + kCrLf;
}

}  // namespace torvalen::core::statusdoc
