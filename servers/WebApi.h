#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "platform/ResponseListener.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::servers {

// The JSON API and the dashboard on the status page's listener (WebPort), served through its
// routes (platform::ResponseListener::setRoutes) under the same limits as the page: requests
// whose line begins with "GET /api/" or "GET /dashboard" (or HEAD) come here; everything else,
// "/" included, is the status page as before.
//
//   GET /api/v1/status    every resource of the last cycle: free and total bytes, alert level,
//                         state and reason, days to full, inodes. Built once per cycle.
//   GET /api/v1/history?path=P&from=S&to=S&step=S
//                         the points of resource P between the times S (seconds since the
//                         epoch; `to` defaults to now, `from` to a day before `to`) from the
//                         finest tier of its history that reaches back to `from`, each span of
//                         `step` seconds reduced to its lowest point.
//   GET /dashboard        the dashboard: one page, its style and script inline and allowed by
//                         their hashes in its Content-Security-Policy, which allows nothing
//                         else but requests to this agent.
// The layout of the answers is version 1; a change that takes anything away gets /api/v2/.
class WebApi {
public:
    explicit WebApi(core::AgentContext& ctx) : ctx_(ctx) {}

    // The prefixes of request lines served here.
    static QList<QByteArray> prefixes();
    // The response to the request line `line`; `page` gives the status page for a path that is
    // not the API's or the dashboard's.
    platform::Response respond(const QByteArray& line,
                               const std::function<platform::Response()>& page);

    // The status document of the last cycle (shared bytes, built once per cycle).
    QByteArray statusJson();
    // The dashboard's bytes and its Content-Security-Policy.
    static const QByteArray& dashboard();
    static const QByteArray& contentSecurityPolicy();

private:
    core::AgentContext& ctx_;
    quint64 statusGeneration_ = ~0ull;
    QByteArray status_;
};

}  // namespace torvalen::servers
