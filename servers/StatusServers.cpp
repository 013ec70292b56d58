#include "servers/StatusServers.h"

#include "core/AgentContext.h"

namespace torvalen::servers {

StatusServers::StatusServers(core::AgentContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), page_(ctx), xml_(ctx), metrics_(ctx) {
    ctx_.statusServers = this;
    ctx_.xmlStatus = &xml_;
    ctx_.netPort = &xml_;
}

StatusServers::~StatusServers() {
    if (ctx_.statusServers == this) ctx_.statusServers = nullptr;
    if (ctx_.xmlStatus == &xml_) ctx_.xmlStatus = nullptr;
    if (ctx_.netPort == &xml_) ctx_.netPort = nullptr;
}

}  // namespace torvalen::servers
