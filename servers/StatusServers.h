#pragma once

#include <QObject>
#include <QString>

#include "core/Links.h"
#include "servers/ListenPolicy.h"
#include "servers/MetricsServer.h"
#include "servers/SharedPieces.h"
#include "servers/StatusPageServer.h"
#include "servers/XmlStatusPort.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// The status servers of the agent: the status page, the XML status port and the metrics
// endpoint. Installs itself in the context as `statusServers`, the XML port as `xmlStatus` and
// `netPort`, and removes them again when destroyed. The service host calls WebInit (which also
// starts the metrics endpoint), then NetInit, once the service has started.
class StatusServers : public QObject, public core::StatusServersLink {
    Q_OBJECT
public:
    explicit StatusServers(core::AgentContext& ctx, QObject* parent = nullptr);
    ~StatusServers() override;

    void WebInit() override {
        page_.WebInit();
        metrics_.Init();
    }
    void NetInit() override { xml_.Init(); }
    // The address the alert mail links to: the machine's first non-loopback IPv4 address.
    QString webLocalIP() override { return platform::TcpSocket().LocalIP(); }

    ListenPolicy& policy() { return policy_; }
    StatusPageServer& page() { return page_; }
    XmlStatusPort& xml() { return xml_; }
    MetricsServer& metrics() { return metrics_; }

private:
    core::AgentContext& ctx_;
    ListenPolicy policy_;
    SharedPieces pieces_;
    StatusPageServer page_;
    XmlStatusPort xml_;
    MetricsServer metrics_;
};

}  // namespace torvalen::servers
