#pragma once

#include <QString>
#include <QTextStream>
#include <QtGlobal>

#include "core/Links.h"
#include "platform/EventSink.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::service {

// The event log of a command run in a terminal: every entry goes to the installation's log, and
// an entry about a file refused as untrusted (platform::TrustedFile) is also written to `err`
// ("torvalen: <line>"), where the one who runs the command looks.
class CommandEventLog : public platform::EventSink {
public:
    CommandEventLog(platform::EventSink& log, QTextStream& err) : log_(log), err_(err) {}
    void write(const QString& source, platform::EventType type, int eventId,
               const QString& text) override;
    void setSizeLimit(qint64 bytes) override { log_.setSizeLimit(bytes); }

private:
    platform::EventSink& log_;
    QTextStream& err_;
};

// The one reporting entry point of the agent. Every line goes to the event log under the
// source "zelkovar", typed by its own words: an error entry (id 2) when it contains "error",
// else a warning (id 3) when it contains "warning", else information (id 1), both searched
// case-insensitively anywhere in the text. While the process is interactive the line is also
// appended to the setup window's status box. Never fails towards its caller.
class ActivityLog : public core::StatusLog {
public:
    explicit ActivityLog(core::AgentContext& ctx) : ctx_(ctx) {}

    void LogStatus(const QString& text) override;
    // Writes one entry (after EnsureEventSource); an entry that cannot be written is lost
    // silently. Always returns 0.
    qint16 WriteEventLog(const QString& text, platform::EventType eventType, qint32 eventId);
    // Once per process: the event source's key under
    // SYSTEM\CurrentControlSet\Services\Eventlog\Application\zelkovar with "TypesSupported" 7
    // and "EventMessageFile". Marked done before the writes, so a failed write is not retried.
    void EnsureEventSource();
    bool EventSourceReady() const { return eventSourceReady_; }

    // "<code><TAB>&H<hex><TAB><message>": the code in decimal, in upper-case hexadecimal (a
    // negative code as its 32-bit two's complement) and the system's message for it, or
    // "(No such error)" when the system has none.
    static QString SystemErrorText(qint32 code);

    static QString eventSourceKey();

private:
    core::AgentContext& ctx_;
    bool eventSourceReady_ = false;
};

}  // namespace torvalen::service
