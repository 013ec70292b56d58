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
      pollCycle(*this) {
    pollTimer = &pollCycle;
}

void AgentContext::LogStatus(const QString& text) {
    if (statusLog) {
        statusLog->LogStatus(text);
        return;
    }
    if (IsInteractive) setup.appendStatus(text);
    const QString lower = text.toLower();
    const auto type = lower.contains(QLatin1String("error"))     ? platform::EventType::Error
                      : lower.contains(QLatin1String("warning")) ? platform::EventType::Warning
                                                                 : platform::EventType::Information;
    const int id = type == platform::EventType::Error     ? 2
                   : type == platform::EventType::Warning ? 3
                                                          : 1;
    env.eventLog().write(QString::fromLatin1(product::kServiceName), type, id, text);
}

}  // namespace torvalen::core
