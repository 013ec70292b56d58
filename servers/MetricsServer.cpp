/*
 * Serves the metrics page over HTTP. The listener hands each connection's buffered input to
 * handle, which parses one request and, when users are configured, asks MetricsAuth for a verdict.
 * A Pending verdict leaves the request in the input until MetricsAuth emits ready, which resumes
 * that connection. respond builds each answer from three parts: a head made per request, the page
 * cached per report generation and shared by every client, and the listeners' series with the auth
 * failure counter, rebuilt on every scrape. Init closes the listener, then applies the security
 * settings and reopens it only when they can be used.
 */
#include "servers/MetricsServer.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"
#include "platform/TlsServerContext.h"
#include "servers/ListenPolicy.h"
#include "servers/MetricsPage.h"

namespace torvalen::servers {

using platform::Response;
using platform::TcpSocket;

// The default responder gives an empty Response; once this object is set as request handler,
// requests are read and answered through handle.
MetricsServer::MetricsServer(core::AgentContext& ctx, ListenPolicy& policy, QObject* parent)
    : QObject(parent), ctx_(ctx), policy_(policy), server_([] { return Response(); }) {
    server_.listener().setRequestHandler(this);
    // ready carries the id of a connection whose check was Pending; resuming it lets the listener
    // go on with that request.
    connect(&auth_, &MetricsAuth::ready, this,
            [this](quint64 id) { server_.listener().resume(id); });
}

MetricsServer::~MetricsServer() {
    // Detached here so the listener no longer calls handle or ended on this object while its
    // members are being destroyed.
    server_.listener().setRequestHandler(nullptr);
}

void MetricsServer::Init() {
    if (ctx_.IsInteractive) return;
    // Closing first makes a second Init follow changed settings; a port of 0 or refused security
    // settings then leave the endpoint closed rather than on its old settings.
    CloseListener();
    const qint16 port = ctx_.config.MetricsPort;
    // Only a positive port reaches the cast to quint16.
    if (port <= 0) return;
    if (!applySecurity()) return;
    const TcpSocket::Failure f = policy_.listen(server_, static_cast<quint16>(port));
    if (f.ok()) return;
    // Address in use gets a message naming the port; any other failure shows the socket's error
    // number and description.
    if (f.number == TcpSocket::kErrAddressInUse) {
        ctx_.LogStatus(QStringLiteral("ERROR(MetricsInit): Port %1 is already in use by another "
                                      "service on this machine.  Please choose another port.")
                           .arg(port));
    } else {
        ctx_.LogStatus(
            QStringLiteral("ERROR(MetricsInit): %1-%2").arg(f.number).arg(f.description));
    }
}

bool MetricsServer::applySecurity() {
    const core::Configuration& c = ctx_.config;
    auto fail = [this](const QString& why) {
        ctx_.LogStatus(
            QStringLiteral("ERROR(MetricsInit): %1; the metrics endpoint stays off").arg(why));
        return false;
    };
    std::shared_ptr<platform::TlsServerContext> tls;
    // Cert and key must be set together; for example, a cert with an empty key keeps the endpoint
    // off.
    if (c.MetricsTLSCert.isEmpty() != c.MetricsTLSKey.isEmpty())
        return fail(QStringLiteral("MetricsTLSCert and MetricsTLSKey go together"));
    if (!c.MetricsTLSCert.isEmpty()) {
        QString why;
        tls = platform::TlsServerContext::load(c.MetricsTLSCert, c.MetricsTLSKey, &why);
        if (!tls) return fail(QStringLiteral("HTTPS cannot start: %1").arg(why));
    }
    QStringList bad;
    // Unusable entries are logged and dropped; the remaining users still apply.
    const QList<MetricsAuth::User> users = MetricsAuth::parseUsers(c.MetricsUsers, &bad);
    for (const QString& b : std::as_const(bad))
        ctx_.LogStatus(QStringLiteral("WARNING(MetricsInit): MetricsUsers: %1; left out").arg(b));
    // Users were asked for but none can be used, so the endpoint stays off rather than serving
    // without auth.
    if (!c.MetricsUsers.isEmpty() && users.isEmpty())
        return fail(QStringLiteral("MetricsUsers holds no usable user"));
    // Auth without TLS is allowed, only warned about.
    if (!users.isEmpty() && !tls) {
        ctx_.LogStatus(
            QStringLiteral("WARNING(MetricsInit): MetricsUsers without MetricsTLSCert "
                           "and MetricsTLSKey: passwords travel in clear"));
    }
    // Settings reach the listener and auth only after every check passed; a null tls means plain
    // HTTP, and it replaces a TLS context from an earlier Init.
    server_.listener().setTls(tls);
    auth_.setUsers(users);
    return true;
}

void MetricsServer::CloseListener() {
    server_.CloseListener();
}

QByteArray MetricsServer::plainResponse(const char* status, const QByteArray& body, bool keepAlive,
                                        const QByteArray& extraHeaders) {
    // extraHeaders must end each header with CRLF; they go before the blank line. Body "Bad
    // request\n" gives Content-Length: 12.
    QByteArray r = QByteArray("HTTP/1.1 ") + status +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n" + extraHeaders;
    if (!keepAlive) r += "Connection: close\r\n";
    return r + "\r\n" + body;
}

const QByteArray& MetricsServer::page() {
    const core::CycleReport& report = ctx_.lastCycle;
    // pageBuilt_ is needed because pageGeneration_ starts at 0, so a first report of generation 0
    // would otherwise never be built.
    if (!pageBuilt_ || pageGeneration_ != report.generation) {
        page_ = BuildMetricsPage(report);
        pageGeneration_ = report.generation;
        pageBuilt_ = true;
    }
    return page_;
}

Response MetricsServer::respond(const HttpRequest& request, bool keepAlive) {
    Response r;
    r.close = !keepAlive;
    if (request.path != "/metrics") {
        r.parts[0] = plainResponse("404 Not Found", "Not found: try /metrics\n", keepAlive);
        return r;
    }
    // HEAD takes the GET path and gets the same head, Content-Length included, but no body parts.
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) {
        r.parts[0] = plainResponse("405 Method Not Allowed", "Method not allowed\n", keepAlive,
                                   "Allow: GET, HEAD\r\n");
        return r;
    }
    // The page is shared with every other client; the listeners' series change with every
    // scrape and follow it.
    const QByteArray& body = page();
    const QByteArray live =
        policy_.series() +
        "# HELP torvalen_metrics_auth_failures_total Failed logins to the metrics endpoint.\n"
        "# TYPE torvalen_metrics_auth_failures_total counter\n"
        "torvalen_metrics_auth_failures_total " +
        QByteArray::number(auth_.failures()) + '\n';
    QByteArray& h = r.parts[0];
    h.reserve(200);
    h += "HTTP/1.1 200 OK\r\nServer: Torvalen/";
    h += product::kVersionText;
    h += "\r\nContent-Type: ";
    h += kContentType;
    h += "\r\nContent-Length: ";
    // Counts both body parts; a 5000-byte page and a 300-byte live part give 5300.
    h += QByteArray::number(body.size() + live.size());
    h += "\r\n";
    if (!keepAlive) h += "Connection: close\r\n";
    h += "\r\n";
    if (!head) {
        r.parts[1] = body;
        r.parts[2] = live;
    }
    return r;
}

platform::RequestHandler::Step MetricsServer::handle(quint64 id, const platform::IpAddress& peer,
                                                     const QByteArray& input, bool, Response* out,
                                                     qsizetype* consumed) {
    HttpRequest request;
    // Incomplete input is not consumed, so the next call parses it again with more bytes.
    switch (HttpRequest::parse(input, &request)) {
        case HttpRequest::Parse::Incomplete:
            return Step::NeedMore;
        case HttpRequest::Parse::Invalid:
            out->parts[0] = plainResponse("400 Bad Request", "Bad request\n", false);
            // After a request that cannot be framed nothing later in the input can be trusted, so
            // all of it is consumed and the connection closes.
            out->close = true;
            *consumed = input.size();
            return Step::Respond;
        case HttpRequest::Parse::TooLarge:
            out->parts[0] =
                plainResponse("431 Request Header Fields Too Large", "Request too large\n", false);
            out->close = true;
            *consumed = input.size();
            return Step::Respond;
        case HttpRequest::Parse::Complete:
            break;
    }
    if (auth_.enabled()) {
        switch (auth_.check(id, peer.clientKey(), request.authorization)) {
            case MetricsAuth::Verdict::Pending:
                return Step::Wait;  // the request stays in the input until the verdict
            case MetricsAuth::Verdict::Denied:
                *consumed = request.consumed;
                out->close = !request.keepAlive;
                out->parts[0] = plainResponse(
                    "401 Unauthorized", "Unauthorized\n", request.keepAlive,
                    "WWW-Authenticate: Basic realm=\"Torvalen metrics\", charset=\"UTF-8\"\r\n");
                return Step::Respond;
            case MetricsAuth::Verdict::Allowed:
                break;
        }
    }
    *consumed = request.consumed;
    // A connection past half its lifetime ends after this response, in order, rather than
    // being dropped at the lifetime while a client may be using it.
    const bool keepAlive =
        request.keepAlive && server_.listener().ageMs(id) < server_.listener().lifetimeMs() / 2;
    *out = respond(request, keepAlive);
    return Step::Respond;
}

}  // namespace torvalen::servers
