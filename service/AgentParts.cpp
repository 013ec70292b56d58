#include "service/AgentParts.h"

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

bool AgentParts::linkCore(bool serviceProcess) {
    ctx.statusLog = &activityLog;
    service.setServiceProcess(serviceProcess);
    ctx.serviceControl = &service;
    return true;
}

}  // namespace torvalen::service
