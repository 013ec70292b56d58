/*
 * Answers the JSON API and dashboard requests routed from the status page listener. respond splits
 * the request line and serves the dashboard, the cached status document or a history series. It
 * hands any other path back to the page callback. Every response has the header in part 0 and the
 * body in part 1. A HEAD request gets the same header, Content-Length included, without the body.
 */
#include "servers/WebApi.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>

#include "core/AgentContext.h"
#include "core/History.h"
#include "platform/JsonText.h"

namespace torvalen::servers {

namespace dashboard_files {
// The dashboard's pieces, compiled in from servers/dashboard/ (see CMakeLists.txt).
extern const unsigned char kHtml[];
extern const unsigned char kCss[];
extern const unsigned char kJs[];
}  // namespace dashboard_files

namespace {

using platform::VolumeError;

// None yields null so callers write JSON null, and Other falls through to the "Other" returned
// after the switch.
const char* reasonClass(VolumeError e) {
    switch (e) {
        case VolumeError::None:
            return nullptr;
        case VolumeError::NotFound:
            return "NotFound";
        case VolumeError::AccessDenied:
            return "AccessDenied";
        case VolumeError::TimedOut:
            return "TimedOut";
        case VolumeError::Unreachable:
            return "Unreachable";
        case VolumeError::Other:
            break;
    }
    return "Other";
}

void appendNumber(QByteArray& out, quint64 v) {
    out += QByteArray::number(v);
}

// extra must end in CRLF itself, since Connection: close follows it directly.
QByteArray httpHead(const char* status, const char* type, qint64 length,
                    const QByteArray& extra = QByteArray()) {
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(length) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + extra +
           "Connection: close\r\n\r\n";
}

// The length is taken from the body before it is dropped for HEAD, so both methods announce the
// same size.
platform::Response json(const char* status, QByteArray body, bool head) {
    platform::Response r;
    r.parts[0] = httpHead(status, "application/json", body.size());
    if (!head) r.parts[1] = std::move(body);
    return r;
}

platform::Response jsonError(const char* status, const QString& text, bool head) {
    QByteArray b("{\"version\":1,\"error\":");
    platform::appendJsonString(b, text);
    b += "}\n";
    return json(status, b, head);
}

const char* text(const unsigned char* bytes) {
    return reinterpret_cast<const char*>(bytes);
}

// Hashes the bytes up to the first NUL and returns base64, the form a CSP sha256 source expects.
QByteArray sha256(const unsigned char* bytes) {
    return QCryptographicHash::hash(QByteArray(text(bytes)), QCryptographicHash::Sha256).toBase64();
}

// A whole number of seconds into `out`, `fallback` when the text is empty; false when it is no
// number.
bool seconds(const QString& text, qint64 fallback, qint64* out) {
    // An absent or empty parameter takes the fallback instead of failing.
    if (text.isEmpty()) {
        *out = fallback;
        return true;
    }
    bool ok = false;
    *out = text.toLongLong(&ok);
    return ok;
}

}  // namespace

QList<QByteArray> WebApi::prefixes() {
    return {"GET /api/", "GET /dashboard", "HEAD /api/", "HEAD /dashboard"};
}

const QByteArray& WebApi::contentSecurityPolicy() {
    // Built once per process; the hashes must match the inline style and script bytes exactly, or
    // the browser blocks them.
    static const QByteArray csp = "default-src 'none'; script-src 'sha256-" +
                                  sha256(dashboard_files::kJs) + "'; style-src 'sha256-" +
                                  sha256(dashboard_files::kCss) +
                                  "'; connect-src 'self'; img-src data:; base-uri 'none'; "
                                  "form-action 'none'; frame-ancestors 'none'";
    return csp;
}

const QByteArray& WebApi::dashboard() {
    // The placeholders are replaced by the same bytes that contentSecurityPolicy hashes, which
    // keeps the page and its policy in step.
    static const QByteArray page = [] {
        QByteArray html(text(dashboard_files::kHtml));
        html.replace("/*STYLE*/", text(dashboard_files::kCss));
        html.replace("/*SCRIPT*/", text(dashboard_files::kJs));
        return html;
    }();
    return page;
}

QByteArray WebApi::statusJson() {
    const core::CycleReport& report = ctx_.lastCycle;
    // Rebuilt only when the last cycle's generation differs. The initial ~0 and the isNull test
    // force the first build.
    if (report.generation == statusGeneration_ && !status_.isNull()) return status_;
    QByteArray out;
    out.reserve(256 + report.resources.size() * 320);
    out += "{\"version\":1,\"pollInterval\":";
    out += QByteArray::number(ctx_.config.PollInterval);
    out += ",\"forecastHours\":";
    out += QByteArray::number(ctx_.config.ForecastHours);
    out += ",\"cycle\":";
    // An endedMs of 0 means no cycle has ended yet, and the cycle is written as null.
    if (report.endedMs == 0) {
        out += "null";
    } else {
        out += "{\"number\":";
        appendNumber(out, report.generation);
        out += ",\"ended\":";
        out += QByteArray::number(report.endedMs / 1000);
        out += ",\"durationMs\":";
        out += QByteArray::number(report.durationMs);
        out += "}";
    }
    out += ",\"resources\":[";
    bool first = true;
    const qint64 ended = report.endedMs / 1000;
    for (const core::ResourceReading& r : report.resources) {
        out += first ? "\n{\"path\":" : ",\n{\"path\":";
        first = false;
        platform::appendJsonString(out, r.unc);
        out += ",\"description\":";
        platform::appendJsonString(out, r.description);
        out += ",\"state\":";
        // A failed measurement is reported as failed even when the resource is also in alert.
        out += !r.measured() ? "\"failed\"" : r.inAlert ? "\"alert\"" : "\"ok\"";
        out += ",\"reasonClass\":";
        if (const char* c = reasonClass(r.error)) {
            out += '"';
            out += c;
            out += "\",\"reason\":";
            platform::appendJsonString(out, platform::volumeErrorText(r.error));
        } else {
            out += "null,\"reason\":null";
        }
        out += ",\"inAlert\":";
        out += r.inAlert ? "true" : "false";
        out += ",\"inodeAlert\":";
        out += r.inodeAlert ? "true" : "false";
        out += ",\"alertLevelMB\":";
        out += QByteArray::number(r.alertLevelMB);
        out += ",\"freeMB\":";
        out += QByteArray::number(r.currentMB);
        out += ",\"freeBytes\":";
        appendNumber(out, r.freeBytes);
        out += ",\"totalBytes\":";
        appendNumber(out, r.totalBytes);
        out += ",\"inodes\":";
        // A count of 0 inodes is treated as unknown, and both inode fields become null.
        if (r.inodes > 0) {
            appendNumber(out, r.inodes);
            out += ",\"inodesFree\":";
            appendNumber(out, r.inodesFree);
        } else {
            out += "null,\"inodesFree\":null";
        }
        out += ",\"fullSeconds\":";
        // A negative or non-finite estimate gives null. For example ended 1000 and fullSeconds
        // 3599.6 write 3600 and fullAt 4600.
        if (r.fullSeconds >= 0 && std::isfinite(r.fullSeconds)) {
            out += QByteArray::number(qint64(std::llround(r.fullSeconds)));
            out += ",\"fullAt\":";
            out += QByteArray::number(ended + qint64(std::llround(r.fullSeconds)));
        } else {
            out += "null,\"fullAt\":null";
        }
        out += '}';
    }
    out += "]}\n";
    status_ = std::move(out);
    statusGeneration_ = report.generation;
    return status_;
}

platform::Response WebApi::respond(const QByteArray& line,
                                   const std::function<platform::Response()>& page) {
    const QList<QByteArray> words = line.split(' ');
    // A line without a target is answered with the status page.
    if (words.size() < 2) return page();
    const bool head = words[0] == "HEAD";
    const QUrl url(QString::fromLatin1(words[1]), QUrl::StrictMode);
    const QString path = url.path();
    // Only exactly /dashboard or /dashboard/ match; any other path under that prefix reaches the
    // page at the next check.
    if (path == QLatin1String("/dashboard") || path == QLatin1String("/dashboard/")) {
        const QByteArray& body = dashboard();
        platform::Response r;
        r.parts[0] = httpHead("200 OK", "text/html; charset=utf-8", body.size(),
                              "Content-Security-Policy: " + contentSecurityPolicy() +
                                  "\r\nReferrer-Policy: no-referrer\r\n");
        if (!head) r.parts[1] = body;
        return r;
    }
    if (!path.startsWith(QLatin1String("/api/"))) return page();
    // URL validity is checked only for API paths, after the dashboard and page cases.
    if (!url.isValid())
        return jsonError("400 Bad Request", QStringLiteral("not a valid URL"), head);
    if (path == QLatin1String("/api/v1/status")) return json("200 OK", statusJson(), head);
    if (path != QLatin1String("/api/v1/history"))
        return jsonError("404 Not Found", QStringLiteral("no such resource of the API"), head);

    const QUrlQuery query(url);
    const QString resource = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    if (resource.isEmpty())
        return jsonError("400 Bad Request", QStringLiteral("path is missing"), head);
    const qint64 now = ctx_.env.clock().now().toSecsSinceEpoch();
    qint64 to = now, from = 0, step = 0;
    // The evaluation order matters: to is parsed first, so the default from is a day before the
    // parsed to, not before now.
    const bool valid = seconds(query.queryItemValue(QStringLiteral("to")), now, &to) &&
                       seconds(query.queryItemValue(QStringLiteral("from")), to - 86400, &from) &&
                       seconds(query.queryItemValue(QStringLiteral("step")), 0, &step);
    if (!valid || step < 0 || from > to)
        return jsonError("400 Bad Request",
                         QStringLiteral("from, to and step are whole seconds, from not after to"),
                         head);
    // At most about 20000 points: a longer range at a finer step gets a coarser one.
    const qint64 minStep = (to - from) / 20000 + 1;
    core::HistorySeries series;
    QString error;
    // The store's "no history" error maps to 404, and any other error to 500 with its text.
    if (!core::HistoryStore::read(core::PollCycle::historyFolder(ctx_.env.stateFolder()), resource,
                                  from, to, std::max(step, minStep > 1 ? minStep : 0), &series,
                                  &error))
        return jsonError(
            error == QLatin1String("no history") ? "404 Not Found" : "500 Internal Server Error",
            error, head);
    QByteArray out;
    out.reserve(160 + series.points.size() * 72);
    out += "{\"version\":1,\"path\":";
    platform::appendJsonString(out, resource);
    out += ",\"from\":" + QByteArray::number(from) + ",\"to\":" + QByteArray::number(to) +
           ",\"tier\":\"" + core::HistorySeries::tierName(series.tier) +
           "\",\"step\":" + QByteArray::number(series.stepS) + ",\"points\":[";
    bool first = true;
    for (const core::HistoryPoint& p : std::as_const(series.points)) {
        out += first ? "\n{\"t\":" : ",\n{\"t\":";
        first = false;
        out += QByteArray::number(p.timeS);
        // An unmeasured point carries the reason class and text in place of the sizes.
        if (!p.measured()) {
            out += ",\"failed\":\"";
            out += reasonClass(p.error);
            out += "\",\"reason\":";
            platform::appendJsonString(out, platform::volumeErrorText(p.error));
        } else {
            out += ",\"free\":";
            appendNumber(out, p.freeBytes);
            out += ",\"total\":";
            appendNumber(out, p.totalBytes);
            if (p.inodesKnown) {
                out += ",\"inodes\":";
                appendNumber(out, p.inodes);
                out += ",\"inodesFree\":";
                appendNumber(out, p.inodesFree);
            }
        }
        out += '}';
    }
    out += "]}\n";
    return json("200 OK", std::move(out), head);
}

}  // namespace torvalen::servers
