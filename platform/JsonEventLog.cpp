#include "platform/JsonEventLog.h"

#include <syslog.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace torvalen::platform {

namespace {

const char* typeName(EventType type) {
    switch (type) {
        case EventType::Error:
            return "error";
        case EventType::Warning:
            return "warning";
        case EventType::Information:
            break;
    }
    return "information";
}

int syslogPriority(EventType type) {
    switch (type) {
        case EventType::Error:
            return LOG_ERR;
        case EventType::Warning:
            return LOG_WARNING;
        case EventType::Information:
            break;
    }
    return LOG_INFO;
}

}  // namespace

JsonEventLog::JsonEventLog(FileStore& files, QString path, bool toSyslog)
    : files_(files), path_(std::move(path)), toSyslog_(toSyslog) {}

QByteArray JsonEventLog::formatLine(const QDateTime& utc, const QString& source, EventType type,
                                    int eventId, const QString& text) {
    QJsonObject o;
    o.insert(QStringLiteral("time"), utc.toUTC().toString(Qt::ISODate));
    o.insert(QStringLiteral("source"), source);
    o.insert(QStringLiteral("type"), QString::fromLatin1(typeName(type)));
    o.insert(QStringLiteral("id"), eventId);
    o.insert(QStringLiteral("text"), text);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

void JsonEventLog::write(const QString& source, EventType type, int eventId, const QString& text) {
    const QByteArray line =
        formatLine(QDateTime::currentDateTimeUtc(), source, type, eventId, text);
    QMutexLocker lock(&mutex_);
    files_.append(path_, line, 0600);  // an entry that cannot be written is lost silently
    if (toSyslog_) {
        const QByteArray ident = source.toUtf8();
        const QByteArray msg = text.toUtf8();
        openlog(ident.constData(), LOG_PID, LOG_DAEMON);
        syslog(syslogPriority(type), "%s", msg.constData());
        closelog();
    }
}

}  // namespace torvalen::platform
