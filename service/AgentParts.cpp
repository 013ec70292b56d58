/*
 * Constructs the parts in declaration order. The coreLinked_ initializer runs linkCore between the
 * service control and the mail component, so the context already holds the activity log and the
 * service control when the mail component, the status servers and the window are built from it.
 */
#include "service/AgentParts.h"

#include "platform/ServiceManager.h"

namespace torvalen::service {

AgentParts::AgentParts(platform::Env& env, platform::ServiceManager& mgr, const QString& imageFile,
                       bool serviceProcess)
    : manager(mgr),
      ctx(env),
      activityLog(ctx),
      operations(ctx, manager, activityLog),
      service(manager, operations, imageFile),
      coreLinked_(linkCore(serviceProcess)),
      mail(ctx),
      statusServers(ctx),
      form(ctx, service, operations, manager) {}

AgentParts::~AgentParts() {
    // Clears the report callback, which captures this, so the manager no longer calls into the
    // context being destroyed.
    manager.setReport({});
}

bool AgentParts::linkCore(bool serviceProcess) {
    ctx.statusLog = &activityLog;
    service.setServiceProcess(serviceProcess);
    ctx.serviceControl = &service;
    // What the service manager has to say goes to the activity log.
    manager.setReport([this](const QString& text) { ctx.LogStatus(text); });
    return true;
}

}  // namespace torvalen::service
