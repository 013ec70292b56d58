#pragma once

#include <QString>
#include <QtGlobal>

namespace torvalen::platform {

enum class EventType { Error = 1, Warning = 2, Information = 4 };

// The system's event log: one entry per call, written synchronously in call order.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void write(const QString& source, EventType type, int eventId, const QString& text) = 0;
    // The size a log file may reach before it is replaced by a new one (0: no limit). A log
    // without files of its own ignores it.
    virtual void setSizeLimit(qint64 bytes) { (void)bytes; }
};

}  // namespace torvalen::platform
