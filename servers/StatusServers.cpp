/*
 * Owns the status page, the XML port and the metrics endpoint and registers each listener with the
 * shared ListenPolicy under a key and a label. It also publishes itself and the XML port through
 * the context's pointers.
 */
#include "servers/StatusServers.h"

#include "core/AgentContext.h"

namespace torvalen::servers {

// policy_ and pieces_ are declared before page_ and xml_, so they exist when those constructors
// take references to them.
StatusServers::StatusServers(core::AgentContext& ctx, QObject* parent)
    : QObject(parent),
      ctx_(ctx),
      policy_(ctx),
      page_(ctx, policy_, pieces_),
      xml_(ctx, policy_, pieces_),
      metrics_(ctx, policy_) {
    policy_.add(page_.server(), QStringLiteral("status_page"), QStringLiteral("the status page"));
    policy_.add(xml_.server(), QStringLiteral("xml_port"), QStringLiteral("the XML status port"));
    policy_.add(metrics_.server(), QStringLiteral("metrics"),
                QStringLiteral("the metrics endpoint"));
    ctx_.statusServers = this;
    ctx_.xmlStatus = &xml_;
    ctx_.netPort = &xml_;
}

StatusServers::~StatusServers() {
    // Each pointer is cleared only while it still points here, so an instance installed later is
    // not unhooked.
    if (ctx_.statusServers == this) ctx_.statusServers = nullptr;
    if (ctx_.xmlStatus == &xml_) ctx_.xmlStatus = nullptr;
    if (ctx_.netPort == &xml_) ctx_.netPort = nullptr;
}

}  // namespace torvalen::servers
