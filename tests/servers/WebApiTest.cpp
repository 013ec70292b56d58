// The JSON API and the dashboard on the status page's port: the status and history answers
// against the agent's own figures, their errors, HEAD, the dashboard's policy, and requests that
// arrive in pieces or not at all, next to the page, which every other request still gets.
#include "servers/WebApi.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include "core/AgentContext.h"
#include "servers/StatusPage.h"
#include "servers/StatusServers.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;
using test::fetch;
using test::waitFor;

namespace {

constexpr quint64 kMB = 1048576;

// The body of an HTTP response, and its head.
std::pair<QByteArray, QByteArray> split(const QByteArray& response) {
    // Returns the head first and the body second. The head keeps the CRLF of its last header line
    // (end + 2), and the body starts after the four separator bytes (end + 4). For "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\n{}" the head is "HTTP/1.1 200 OK\r\nA: b\r\n" and the body is "{}". With
    // no blank line, the whole response is the head and the body is empty.
    const qsizetype end = response.indexOf("\r\n\r\n");
    if (end < 0) return {response, QByteArray()};
    return {response.left(end + 2), response.mid(end + 4)};
}

class WebApiTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so t exists before ctx takes its environment, and
    // ctx exists before servers. The body then configures everything before WebInit starts
    // listening.
    WebApiTest() : ctx(t.env()), servers(ctx) {
        t.env().setVolumes(&volumes);
        ctx.statusLog = &log;
        webPort = test::freePort();
        // The probed port goes into the settings ahead of ConfigLoad and WebInit, and every
        // request in these tests connects to that same webPort.
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        // Alert levels are in MB. /data has 200 MB free over a level of 10 and reads ok, /gone
        // fails with NotFound, and /low has 100 MB free under a level of 500 and reads as alert.
        // The quotes and non-ASCII text must survive the JSON encoding.
        ctx.Resources.ResourceAdd("/data", "Data \"files\" – 東京", 10);
        ctx.Resources.ResourceAdd("/gone", "", 5);
        ctx.Resources.ResourceAdd("/low", "", 500);
        volumes.set("/data", 200 * kMB, 1000 * kMB);
        volumes.fail("/gone", platform::VolumeError::NotFound);
        volumes.set("/low", 100 * kMB, 1000 * kMB);
        // One cycle runs before the server starts, so the status answer has readings from the
        // first request on.
        cycle();
        servers.WebInit();
        // With the timer off, only explicit cycle() calls add readings, which keeps the history
        // counts below exact.
        ctx.pollCycle.setPollTimerEnabled(false);
    }
    void cycle() {
        // Each cycle moves the fake clock 300 s on, so readings lie five minutes apart.
        t.clock.nowValue = t.clock.nowValue.addSecs(300);
        ctx.pollCycle.PollAll();
        // Flushed so that the history file holds this cycle's point before the API or
        // HistoryStore::read looks for it.
        ctx.pollCycle.history()->flush();
    }
    QByteArray get(const QByteArray& target, const QByteArray& method = "GET") {
        return fetch(webPort, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n").data;
    }
    QJsonObject getJson(const QByteArray& target, QByteArray* head = nullptr) {
        const auto [h, body] = split(get(target));
        if (head) *head = h;
        return QJsonDocument::fromJson(body).object();
    }

    test::TestEnv t;
    test::FakeVolumes volumes;
    test::CaptureLog log;
    core::AgentContext ctx;
    servers::StatusServers servers;
    quint16 webPort = 0;
};

TEST_F(WebApiTest, StatusHasEveryResourceAsTheCycleFoundIt) {
    QByteArray head;
    const QJsonObject status = getJson("/api/v1/status", &head);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("Content-Type: application/json\r\n"));
    EXPECT_EQ(status["version"].toInt(), 1);
    // The API gives the cycle's end in whole seconds, as endedMs / 1000 truncated.
    EXPECT_EQ(status["cycle"].toObject()["ended"].toInteger(), ctx.lastCycle.endedMs / 1000);
    const QJsonArray list = status["resources"].toArray();
    // The JSON list must follow lastCycle.resources index by index.
    ASSERT_EQ(list.size(), ctx.lastCycle.resources.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const core::ResourceReading& r = ctx.lastCycle.resources[i];
        const QJsonObject o = list[i].toObject();
        SCOPED_TRACE(r.unc.toStdString());
        EXPECT_EQ(o["path"].toString(), r.unc);
        EXPECT_EQ(o["description"].toString(), r.description);
        EXPECT_EQ(quint64(o["freeBytes"].toInteger()), r.freeBytes);
        EXPECT_EQ(quint64(o["totalBytes"].toInteger()), r.totalBytes);
        EXPECT_EQ(o["freeMB"].toInt(), r.currentMB);
        EXPECT_EQ(o["alertLevelMB"].toInt(), r.alertLevelMB);
        EXPECT_EQ(o["inAlert"].toBool(), r.inAlert);
    }
    // The indexes follow the ResourceAdd order: /data, /gone, /low.
    EXPECT_EQ(list[0].toObject()["state"].toString(), "ok");
    EXPECT_EQ(list[1].toObject()["state"].toString(), "failed");
    EXPECT_EQ(list[1].toObject()["reasonClass"].toString(), "NotFound");
    EXPECT_EQ(list[1].toObject()["reason"].toString(), "not found");
    EXPECT_EQ(list[2].toObject()["state"].toString(), "alert");
    // A resource in alert has not failed, so its reason is null rather than an empty string.
    EXPECT_TRUE(list[2].toObject()["reason"].isNull());
}

TEST_F(WebApiTest, HistoryGivesTheCyclesPointsAndTheirFailures) {
    // Three cycles in all: the constructor's at 200 MB free, this one at 150 MB, then a timed-out
    // read.
    volumes.set("/data", 150 * kMB, 1000 * kMB);
    cycle();
    volumes.fail("/data", platform::VolumeError::TimedOut);
    cycle();
    const qint64 now = t.clock.nowValue.toSecsSinceEpoch();
    const QByteArray target = "/api/v1/history?path=" + QUrl::toPercentEncoding("/data") +
                              "&from=" + QByteArray::number(now - 3600) +
                              "&to=" + QByteArray::number(now);
    const QJsonObject h = getJson(target);
    EXPECT_EQ(h["version"].toInt(), 1);
    EXPECT_EQ(h["path"].toString(), "/data");
    EXPECT_EQ(h["tier"].toString(), "cycle");
    const QJsonArray points = h["points"].toArray();
    ASSERT_EQ(points.size(), 3) << QJsonDocument(h).toJson().toStdString();
    // The first point lies two 300 s cycles back from now.
    EXPECT_EQ(points[0].toObject()["t"].toInteger(), now - 600);
    // The tolerance is total / 65000, about 16132 bytes for 1000 MB, so free values need not come
    // back exact.
    EXPECT_NEAR(points[0].toObject()["free"].toDouble(), 200.0 * kMB, 1000 * kMB / 65000.0);
    EXPECT_NEAR(points[1].toObject()["free"].toDouble(), 150.0 * kMB, 1000 * kMB / 65000.0);
    EXPECT_EQ(quint64(points[1].toObject()["total"].toInteger()), 1000 * kMB);
    // The failed cycle still has a point, carrying the error class and its text in place of the
    // sizes.
    EXPECT_EQ(points[2].toObject()["failed"].toString(), "TimedOut");
    EXPECT_EQ(points[2].toObject()["reason"].toString(), "time-out");

    // The same in 5-minute spans: the points fall on their spans.
    const QJsonObject spans = getJson(target + "&step=300");
    EXPECT_EQ(spans["step"].toInt(), 300);
    EXPECT_EQ(spans["points"].toArray().size(), 3);
    // And from the command line's reader, in the same file.
    core::HistorySeries s;
    QString error;
    ASSERT_TRUE(
        core::HistoryStore::read(t.folder() + "/history", "/data", now - 3600, now, 0, &s, &error));
    EXPECT_EQ(s.points.size(), 3);
}

TEST_F(WebApiTest, ErrorsAndHead) {
    struct Case {
        QByteArray target;
        QByteArray status;
        QString error;
    };
    // An empty expected error checks only that some error text is present.
    const QList<Case> cases = {
        {"/api/v1/history", "400", "path is missing"},
        {"/api/v1/history?path=/data&from=x", "400", ""},
        {"/api/v1/history?path=/data&from=20&to=10", "400", ""},
        {"/api/v1/history?path=/nowhere", "404", "no history"},
        {"/api/v1/other", "404", "no such resource of the API"},
        {"/api/v2/status", "404", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const auto [head, body] = split(get(c.target));
        EXPECT_TRUE(head.startsWith("HTTP/1.1 " + c.status + " ")) << head.toStdString();
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        EXPECT_FALSE(o["error"].toString().isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(o["error"].toString(), c.error);
        }
    }
    const QByteArray full = get("/api/v1/status");
    const QByteArray head = get("/api/v1/status", "HEAD");
    // HEAD gives the GET's head and no body. split keeps only one CRLF of the separator, hence the
    // added one.
    EXPECT_EQ(head, split(full).first + "\r\n");
}

// The dashboard allows only its own inline style and script, by their hashes, and requests to
// this agent; the hashes are those of what the page holds.
TEST_F(WebApiTest, TheDashboardAllowsNothingButItselfAndThisAgent) {
    const auto [head, body] = split(get("/dashboard"));
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(head.contains("Content-Type: text/html; charset=utf-8\r\n"));
    // Captures the policy value up to the CR that ends its header line.
    const QRegularExpression cspLine("Content-Security-Policy: ([^\r]*)\r\n");
    const QString csp = cspLine.match(QString::fromUtf8(head)).captured(1);
    EXPECT_TRUE(csp.startsWith("default-src 'none'; ")) << csp.toStdString();
    EXPECT_TRUE(csp.contains("connect-src 'self'"));
    EXPECT_FALSE(csp.contains("unsafe"));
    EXPECT_FALSE(csp.contains("http"));
    // Returns the bytes between the first opening tag and the next closing tag. These exact bytes
    // are hashed, so any change to them inside the page changes the hash the policy must list.
    auto inline_ = [&](const char* tag) {
        const QByteArray open = QByteArray("<") + tag + ">", close = QByteArray("</") + tag + ">";
        const qsizetype a = body.indexOf(open) + open.size();
        return body.mid(a, body.indexOf(close, a) - a);
    };
    for (const char* tag : {"script", "style"}) {
        const QByteArray hash =
            QCryptographicHash::hash(inline_(tag), QCryptographicHash::Sha256).toBase64();
        EXPECT_TRUE(csp.contains("'sha256-" + hash + "'")) << tag;
    }
    // The page has only one script element, so the hashed inline script is all it runs.
    EXPECT_EQ(body.count("<script"), 1);
    EXPECT_FALSE(body.contains("src=\"http"));
    EXPECT_FALSE(body.contains(" style=\""));
}

// Every other request gets the page, byte for byte: "/", an unknown path, a client that sends
// nothing, one whose first bytes cannot name a route; a request line that arrives in pieces
// gets the API's answer.
TEST_F(WebApiTest, ThePageForEverythingElseAndRequestsInPieces) {
    // The expected bytes come from the same context the server uses, with no cycle in between.
    const QByteArray page = servers::BuildStatusPage(ctx);
    // The cases are: nothing sent, a root request, a path that only begins like the dashboard's,
    // one that only begins like the API's, bytes with no method, and a POST to an API route.
    for (const QByteArray& request :
         {QByteArray(), QByteArray("GET / HTTP/1.0\r\n\r\n"),
          QByteArray("GET /dashboardx/y\r\n\r\n"), QByteArray("GET /apix HTTP/1.1\r\n\r\n"),
          QByteArray("xyz"),
          QByteArray("POST /api/v1/status HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}) {
        SCOPED_TRACE(request.toStdString());
        const test::FetchResult r = fetch(webPort, request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, page);
    }
    // A raw socket, so the request can be written in pieces with pauses between them.
    QTcpSocket s;
    QByteArray got;
    bool closed = false;
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, [&] { closed = true; });
    s.connectToHost(QStringLiteral("127.0.0.1"), webPort);
    ASSERT_TRUE(waitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    // The cuts fall inside the method and inside the path.
    for (const QByteArray& piece : {QByteArray("GE"), QByteArray("T /api/v1/st"),
                                    QByteArray("atus HTTP/1.1\r\n"), QByteArray("\r\n")}) {
        s.write(piece);
        waitFor([] { return false; }, 150);  // longer than the wait for a first byte
    }
    ASSERT_TRUE(waitFor([&] { return closed; }));
    // The pieced request must get the same bytes as a whole GET of the status route, so the server
    // waited for the full line instead of answering with the page.
    EXPECT_EQ(got, get("/api/v1/status"));
}

}  // namespace
