#pragma once

#include <QObject>
#include <QString>

#include "core/Links.h"
#include "servers/StatusPageServer.h"
#include "servers/XmlStatusPort.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// The two status servers of the agent. Installs itself in the context as `statusServers`,
// the XML port as `xmlStatus` and `netPort`, and removes them again when destroyed. The
// service host calls WebInit, then NetInit, once the service has started.
class StatusServers : public QObject, public core::StatusServersLink {
    Q_OBJECT
public:
    explicit StatusServers(core::AgentContext& ctx, QObject* parent = nullptr);
    ~StatusServers() override;

    void WebInit() override { page_.WebInit(); }
    void NetInit() override { xml_.Init(); }
    // The address the alert mail links to: the machine's first non-loopback IPv4 address.
    QString webLocalIP() override { return platform::TcpSocket().LocalIP(); }

    StatusPageServer& page() { return page_; }
    XmlStatusPort& xml() { return xml_; }

private:
    core::AgentContext& ctx_;
    StatusPageServer page_;
    XmlStatusPort xml_;
};

}  // namespace torvalen::servers
