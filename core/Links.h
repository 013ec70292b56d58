#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include "core/CycleReport.h"

// Interfaces through which the monitoring core reaches parts built on top of it: the activity
// log, the mail settings, the service control component and the poll timer. The core works
// without them; the agent installs the real ones at start-up.
namespace torvalen::core {

class StatusLog {
public:
    virtual ~StatusLog() = default;
    // Reports one line: the event log always, the setup window's status box when interactive.
    virtual void LogStatus(const QString& text) = 0;
};

class MailSettingsLink {
public:
    virtual ~MailSettingsLink() = default;
    virtual void SMTPSettingsLoad() = 0;
    virtual void SMTPSettingsSave() = 0;
};

// Properties of the service control component by dispatch number (5 display name, 9 service
// name, 6, 10, 2) and the installed test the setup window shows.
class ServiceControlLink {
public:
    virtual ~ServiceControlLink() = default;
    virtual void setProperty(int dispId, const QVariant& value) = 0;
    virtual QVariant property(int dispId) const = 0;
    virtual bool ServiceInstalled(const QString& name) = 0;
};

class PollTimerLink {
public:
    virtual ~PollTimerLink() = default;
    virtual void setPollTimerEnabled(bool enabled) = 0;
};

// Receives the setup window's network-port edit (the XML status port's `Port` member).
class NetPortLink {
public:
    virtual ~NetPortLink() = default;
    virtual void setNetPort(qint16 port) = 0;
};

// The alert mail sent at the end of a poll cycle that found resources in alert. It reads and
// then empties AgentContext::poll.AlertText.
class AlertMailLink {
public:
    enum class Outcome {
        Disabled,  // mail is switched off, or no resource is in alert: nothing was attempted
        Sent,      // the server took the mail for at least one recipient
        Failed,
        HeldBack,  // not due yet under the reminder interval: nothing was attempted
    };
    virtual ~AlertMailLink() = default;
    // Sends the alert mail for AlertText now.
    virtual Outcome SendAlertMail() = 0;
    // The end of every complete poll cycle, with the cycle's resources (CycleReport::resources).
    // Sends the alert mail when resources are in alert and it is due, and whatever else the
    // alert state calls for; AlertText is empty afterwards. Returns the alert mail's outcome.
    // The default sends the alert mail whenever a resource is in alert.
    virtual Outcome CycleEnded(const QList<ResourceReading>& readings) {
        for (const ResourceReading& r : readings) {
            if (r.inAlert) return SendAlertMail();
        }
        return Outcome::Disabled;
    }
};

// The two status servers as the service host starts them, and the web listener's local
// address that the alert mail links to.
class StatusServersLink {
public:
    virtual ~StatusServersLink() = default;
    // Starts listening on WebPort and enables the poll timer (status page server).
    virtual void WebInit() = 0;
    // Starts listening on the XML status port.
    virtual void NetInit() = 0;
    // Local address of the web listener in dotted-decimal form.
    virtual QString webLocalIP() = 0;
};

// The XML status port as the poll cycle drives it: a text (UTF-8) to serve from now on, or the
// empty text, which closes the port while resources are in alert.
class XmlStatusLink {
public:
    virtual ~XmlStatusLink() = default;
    virtual void setStatus(const QByteArray& utf8) = 0;
};

// The administrator's mail contact that the status page shows (the mail settings' recipient).
class MailContactLink {
public:
    virtual ~MailContactLink() = default;
    virtual QString ToName() const = 0;
    virtual QString ToAddress() const = 0;
};

}  // namespace torvalen::core
