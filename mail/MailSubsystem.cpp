/*
 * Points the agent context at this object's mail client, alert notice and contact for as long as
 * it lives.
 */
#include "mail/MailSubsystem.h"

#include "core/AgentContext.h"

namespace torvalen::mail {

MailSubsystem::MailSubsystem(core::AgentContext& ctx)
    : ctx_(ctx), client_(ctx), alert_(ctx, client_) {
    ctx_.mailSettings = &client_;
    ctx_.alertMail = &alert_;
    ctx_.mailContact = &contact_;
}

// Clears only pointers still naming these members, leaving any that a later owner installed.
MailSubsystem::~MailSubsystem() {
    if (ctx_.mailSettings == &client_) ctx_.mailSettings = nullptr;
    if (ctx_.alertMail == &alert_) ctx_.alertMail = nullptr;
    if (ctx_.mailContact == &contact_) ctx_.mailContact = nullptr;
}

}  // namespace torvalen::mail
