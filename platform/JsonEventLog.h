#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>

#include "platform/EventSink.h"
#include "platform/FileStore.h"

namespace torvalen::platform {

// The event log: each entry is appended as one JSON line to `eventlog.jsonl`
// ({"time","source","type","id","text"}, time in UTC) and also sent to syslog.
class JsonEventLog : public EventSink {
public:
    JsonEventLog(FileStore& files, QString path, bool toSyslog = true);
    void write(const QString& source, EventType type, int eventId, const QString& text) override;

    static QByteArray formatLine(const QDateTime& utc, const QString& source, EventType type,
                                 int eventId, const QString& text);

private:
    FileStore& files_;
    QString path_;
    bool toSyslog_;
    QMutex mutex_;
};

}  // namespace torvalen::platform
