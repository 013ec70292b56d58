#include "service/ActivityLog.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"

namespace torvalen::service {

using platform::EventType;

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
    eventSourceReady_ = true;
    core::Registry& reg = ctx_.registry;
    const QString key = eventSourceKey();
    reg.RegistryEnsureKey(platform::kHkeyLocalMachine, key);
    reg.RegistryStoreValue(platform::kHkeyLocalMachine, key, QStringLiteral("TypesSupported"), 7,
                           platform::kRegDword);
    reg.RegistryStoreValue(platform::kHkeyLocalMachine, key, QStringLiteral("EventMessageFile"),
                           ctx_.env.applicationFolder() + QStringLiteral("/evmsg.dll"),
                           platform::kRegSz);
}

QString ActivityLog::SystemErrorText(qint32 code) {
    QString message = platform::syserr::systemErrorMessage(code);
    if (message.isEmpty()) message = QStringLiteral("(No such error)");
    return QString::number(code) + QLatin1Char('\t') + QStringLiteral("&H") +
           QString::number(static_cast<quint32>(code), 16).toUpper() + QLatin1Char('\t') + message;
}

}  // namespace torvalen::service
