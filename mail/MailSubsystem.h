#pragma once

#include "mail/AlertNotice.h"
#include "mail/SMTPClient.h"

namespace torvalen::mail {

// The mail component and the alert mail, installed into the agent's context for as long as
// this object lives: ConfigLoad and ConfigSave then load and save the mail settings, and a
// poll cycle with alerts sends the alert mail.
class MailSubsystem {
public:
    explicit MailSubsystem(core::AgentContext& ctx);
    ~MailSubsystem();
    MailSubsystem(const MailSubsystem&) = delete;
    MailSubsystem& operator=(const MailSubsystem&) = delete;

    SMTPClient& client() { return client_; }
    AlertNotice& alert() { return alert_; }

private:
    // The administrator's contact that the status page shows.
    class Contact : public core::MailContactLink {
    public:
        explicit Contact(const SMTPClient& client) : client_(client) {}
        QString ToName() const override { return client_.ToName; }
        QString ToAddress() const override { return client_.ToAddress; }

    private:
        const SMTPClient& client_;
    };

    core::AgentContext& ctx_;
    SMTPClient client_;
    AlertNotice alert_;
    Contact contact_{client_};
};

}  // namespace torvalen::mail
