#pragma once

#include "core/AgentContext.h"
#include "mail/MailSubsystem.h"
#include "servers/StatusServers.h"
#include "service/ActivityLog.h"
#include "service/NTService.h"
#include "service/ServiceMain.h"
#include "service/frmMain.h"

namespace torvalen::platform {
class Env;
class ServiceManager;
}  // namespace torvalen::platform

namespace torvalen::service {

// The parts of one agent process, linked to each other: the context with its activity log,
// the service operations and control, the mail component, the status servers and the start-up
// window. Used by the entry point and by anything that needs a whole agent in-process (the
// setup windows' tests and pictures). The environment and the manager must outlive it.
class AgentParts {
public:
    // `imageFile`: the program the installed service runs; `serviceProcess`: started with
    // `--service`.
    AgentParts(platform::Env& env, platform::ServiceManager& manager, const QString& imageFile,
               bool serviceProcess);
    ~AgentParts();
    AgentParts(const AgentParts&) = delete;
    AgentParts& operator=(const AgentParts&) = delete;

    platform::ServiceManager& manager;
    core::AgentContext ctx;
    ActivityLog activityLog;
    ServiceMain operations;
    NTService service;

private:
    // Installs the activity log and the service control into the context before the parts
    // below are made.
    bool linkCore(bool serviceProcess);
    bool coreLinked_;

public:
    mail::MailSubsystem mail;
    servers::StatusServers statusServers;
    frmMain form;
};

}  // namespace torvalen::service
