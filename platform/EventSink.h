#pragma once

#include <QString>

namespace torvalen::platform {

enum class EventType { Error = 1, Warning = 2, Information = 4 };

// The system's event log: one entry per call, written synchronously in call order.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void write(const QString& source, EventType type, int eventId, const QString& text) = 0;
};

}  // namespace torvalen::platform
