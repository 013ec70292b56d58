/*
 * Builds the agent's shared state from the platform environment. Status lines go to an installed
 * activity log, or, failing that, to the setup window when interactive and then to the event log.
 */
#include "core/AgentContext.h"

#include "platform/ProductInfo.h"

namespace torvalen::core {

AgentContext::AgentContext(platform::Env& e)
    : env(e),
      registry(e.registry()),
      settings(registry),
      probe(e),
      config(*this),
      setup(*this),
      pollCycle(*this),
      mounts(*this) {
    pollTimer = &pollCycle;
}

AgentContext::EventKind AgentContext::eventKindOf(const QString& text) {
    // Checked before "warning", so a line holding both words is logged as an error.
    if (text.contains(QLatin1String("error"), Qt::CaseInsensitive))
        return {platform::EventType::Error, 2};
    if (text.contains(QLatin1String("warning"), Qt::CaseInsensitive))
        return {platform::EventType::Warning, 3};
    return {platform::EventType::Information, 1};
}

void AgentContext::LogStatus(const QString& text) {
    if (statusLog) {
        statusLog->LogStatus(text);
        return;
    }
    if (IsInteractive) setup.appendStatus(text);
    const EventKind kind = eventKindOf(text);
    env.eventLog().write(QString::fromLatin1(product::kServiceName), kind.type, kind.id, text);
}

}  // namespace torvalen::core
