/*
 * Sends agent status lines to the event log and, while interactive, to the setup window. The entry
 * type and id come from the text itself. Before the first write, EnsureEventSource registers the
 * event source once. CommandEventLog wraps another sink for terminal commands and echoes refusal
 * lines to a stream as well.
 */
#include "service/ActivityLog.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "platform/TrustedFile.h"

namespace torvalen::service {

using platform::EventType;

void CommandEventLog::write(const QString& source, EventType type, int eventId,
                            const QString& text) {
    log_.write(source, type, eventId, text);
    // Each entry is written to the wrapped log first, and only refusal lines are also echoed and
    // flushed at once.
    if (platform::TrustedFile::isRefusal(text)) {
        err_ << "torvalen: " << text << '\n';
        err_.flush();
    }
}

QString ActivityLog::eventSourceKey() {
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\") +
           QLatin1String(product::kServiceName);
}

void ActivityLog::LogStatus(const QString& text) {
    if (ctx_.IsInteractive) ctx_.setup.appendStatus(text);
    const core::AgentContext::EventKind kind = core::AgentContext::eventKindOf(text);
    WriteEventLog(text, kind.type, kind.id);
}

qint16 ActivityLog::WriteEventLog(const QString& text, EventType eventType, qint32 eventId) {
    EnsureEventSource();
    ctx_.env.eventLog().write(QLatin1String(product::kServiceName), eventType, eventId, text);
    return 0;
}

void ActivityLog::EnsureEventSource() {
    if (eventSourceReady_) return;
    // Marked ready before any write, so the warning logged below goes through WriteEventLog
    // without entering this registration again.
    eventSourceReady_ = true;
    core::Registry& reg = ctx_.registry;
    const core::RegKey key{platform::kHkeyLocalMachine, eventSourceKey()};
    // rc is carried through the chain, so a failure skips the remaining writes and its code is the
    // one reported.
    long rc = reg.backend().createKey(key.root, key.path);
    if (rc == platform::kRegOk)
        rc = reg.RegistryWriteValue(key, QStringLiteral("TypesSupported"), platform::kRegDword, 7);
    if (rc == platform::kRegOk) {
        rc = reg.RegistryWriteValue(key, QStringLiteral("EventMessageFile"), platform::kRegSz,
                                    ctx_.env.applicationFolder() + QStringLiteral("/evmsg.dll"));
    }
    // Not tried again in this process; the entries are written all the same. The report is
    // itself an entry, and this source counts as set up by then.
    if (rc != platform::kRegOk) {
        LogStatus(QStringLiteral("WARNING The event source cannot be registered in the settings "
                                 "hive (%1 %2); the entries are written all the same")
                      .arg(rc)
                      .arg(platform::syserr::systemErrorMessage(static_cast<qint32>(rc))));
    }
}

QString ActivityLog::SystemErrorText(qint32 code) {
    QString message = platform::syserr::systemErrorMessage(code);
    if (message.isEmpty()) message = QStringLiteral("(No such error)");
    // For example code -1 gives "-1", a tab, "&HFFFFFFFF", a tab and the message.
    return QString::number(code) + QLatin1Char('\t') + QStringLiteral("&H") +
           QString::number(static_cast<quint32>(code), 16).toUpper() + QLatin1Char('\t') + message;
}

}  // namespace torvalen::service
