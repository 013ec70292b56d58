#include "core/StatusDocument.h"

namespace torvalen::core::statusdoc {

namespace {
const QLatin1String kCrLf("\r\n");
}

QString prolog() {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen>");
}

QString cdata(const QString& text) {
    QString body = text;
    body.replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"));
    return QLatin1String("<![CDATA[") + body + QLatin1String("]]>");
}

QString resourceHead(const QString& unc, const QString& description, qint32 currentMB,
                     qint32 alertLevel) {
    QString s;
    s.reserve(160 + unc.size() + description.size());
    s += QLatin1String("<resource>") + kCrLf;
    s += QLatin1String("<UNC>") + cdata(unc) + QLatin1String("</UNC>") + kCrLf;
    s += QLatin1String("<Description>") + cdata(description) + QLatin1String("</Description>") +
         kCrLf;
    s += QLatin1String("<CurrentMB>") + cdata(QString::number(currentMB == -1 ? 0 : currentMB)) +
         QLatin1String("</CurrentMB>") + kCrLf;
    s += QLatin1String("<AlertLevel>") + cdata(QString::number(alertLevel)) +
         QLatin1String("</AlertLevel>") + kCrLf;
    return s;
}

QString statusLine(bool inAlert, qint32 currentMB) {
    if (!inAlert) return QLatin1String("<status><![CDATA[1]]></status>") + kCrLf;
    return QLatin1String("<status><![CDATA[") + QLatin1String(currentMB == -1 ? "-1" : "0") +
           QLatin1String("]]> </status>") + kCrLf;
}

QString resourceEnd() {
    return QStringLiteral("</resource>");
}

QString epilog() {
    return QLatin1String("</torvalen>") + kCrLf;
}

}  // namespace torvalen::core::statusdoc
