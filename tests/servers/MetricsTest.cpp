// The metrics endpoint: its HTTP/1.1 framing over loopback, the exposition it serves, checked
// by promtool, and a real Prometheus server scraping it.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/AgentContext.h"
#include "core/CycleReport.h"
#include "servers/HttpRequest.h"
#include "servers/MetricsPage.h"
#include "servers/StatusServers.h"
#include "support/PrometheusServer.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

// Free bytes the way an unprivileged writer sees them: f_bavail blocks times the fragment size, or
// 0 when statvfs fails. The expected free space is read after PollAll, so it matches only while
// nothing else writes to the volume in between.
quint64 freeBytesOf(const QString& path) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return static_cast<quint64>(st.f_bavail) * st.f_frsize;
}

// The agent's context with the status servers started, the metrics endpoint on a free port
// and the poll timer off: the test runs the cycles.
class MetricsFixture : public ::testing::Test {
protected:
    // Member order carries this: t is built before ctx, which takes t.env(), and servers after
    // ctx, which it takes. The log is hooked up before ConfigLoad so that warnings from the first
    // load are captured. The tests rely on WebInit having opened the metrics endpoint on
    // metricsPort.
    MetricsFixture() : ctx(t.env()), servers(ctx) {
        ctx.statusLog = &log;
        metricsPort = test::freePort();
        webPort = test::freePort();
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx.settings.SettingWrite("TORVALEN", "MetricsPort", int(metricsPort));
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        servers.WebInit();
        ctx.pollCycle.setPollTimerEnabled(false);
    }

    // Sends `requests` on one connection and reads until `responses` complete responses
    // (framed by Content-Length) have arrived or the server closes.
    struct Exchange {
        QList<QByteArray> heads, bodies;
        bool closed = false;
    };
    // All of `requests` is written in one go on connect, so several requests reach the server
    // pipelined. The reader waits for the server to answer them in order. Each answer is framed by
    // its head and Content-Length and removed from `in`, and the leftover bytes start the next
    // answer.
    Exchange exchange(const QByteArray& requests, int responses, bool waitForClose = false) {
        Exchange x;
        QTcpSocket s;
        QByteArray in;
        QObject::connect(&s, &QTcpSocket::connected, [&] { s.write(requests); });
        QObject::connect(&s, &QTcpSocket::readyRead, [&] { in += s.readAll(); });
        QObject::connect(&s, &QTcpSocket::disconnected, [&] { x.closed = true; });
        s.connectToHost("127.0.0.1", metricsPort);
        auto parse = [&] {
            while (x.heads.size() < responses) {
                const qsizetype end = in.indexOf("\r\n\r\n");
                if (end < 0) return false;
                const QByteArray head = in.left(end);
                const qsizetype cl = head.indexOf("Content-Length: ");
                // 16 is the length of "Content-Length: ". For a head with "Content-Length: 5", the
                // value is read up to the next CR and gives 5. A head without the header is taken
                // to have no body.
                const qint64 length = cl < 0 ? 0 : head.mid(cl + 16).split('\r')[0].toLongLong();
                // HEAD is judged from the first request of the batch only. Its answer has a
                // Content-Length but no body bytes, so the body length is forced to 0.
                const bool isHead = requests.startsWith("HEAD");
                const qint64 bodyLength = isHead ? 0 : length;
                // With a 5-byte body and the blank line ending at index end, the answer is
                // complete once in holds end + 4 + 5 bytes. Until then parse returns false and the
                // wait goes on.
                if (in.size() < end + 4 + bodyLength) return false;
                x.heads << head;
                x.bodies << in.mid(end + 4, bodyLength);
                in.remove(0, end + 4 + bodyLength);
            }
            return true;
        };
        // The wait ends when enough answers are parsed or the server closes. The second parse
        // takes up an answer whose last bytes arrived in the same event round as the close.
        test::waitFor([&] { return parse() || x.closed; });
        parse();
        if (waitForClose) test::waitFor([&] { return x.closed; });
        QObject::disconnect(&s, nullptr, nullptr, nullptr);  // closing it is not the server's doing
        return x;
    }

    // Destruction runs in reverse: servers goes first, while the context and log it uses still
    // exist.
    test::TestEnv t;
    core::AgentContext ctx;
    test::CaptureLog log;
    servers::StatusServers servers;
    quint16 metricsPort = 0, webPort = 0;
};

// The last alert mail's outcome: a rule tells "never attempted" (no sample) from a failure.
TEST(MetricsPageBuild, LastAlertMailSuccessOnlyAfterAnAttempt) {
    // attemptedMs 0 stands for no attempt having been made. A null sample means no sample line may
    // appear at all, while the TYPE line must appear in every case.
    const struct {
        const char* name;
        qint64 attemptedMs;
        bool ok;
        const char* sample;  // null: none
    } cases[] = {
        {"no attempt yet", 0, false, nullptr},
        {"failed", 1700000000000, false, "torvalen_last_alert_mail_success 0\n"},
        {"taken", 1700000000000, true, "torvalen_last_alert_mail_success 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh report per case, so no field carries over from the previous case.
        core::CycleReport report;
        report.alertMailMs = c.attemptedMs;
        report.alertMailOk = c.ok;
        const QByteArray page = servers::BuildMetricsPage(report);
        EXPECT_TRUE(page.contains("# TYPE torvalen_last_alert_mail_success gauge\n"));
        if (c.sample)
            EXPECT_TRUE(page.contains(QByteArray("\n") + c.sample)) << page.toStdString();
        else
            EXPECT_FALSE(page.contains("\ntorvalen_last_alert_mail_success "))
                << page.toStdString();
    }
}

// The request head reader on its own: how each head is framed, or why it is refused.
// A mounted file system WatchMounts added carries discovered="true" on every series of its
// own; a listed resource keeps its label set.
TEST(MetricsPageBuild, DiscoveredMountsAreLabelled) {
    core::CycleReport report;
    core::ResourceReading listed{"/srv", "Data", 10, 100, 100 * kMB, 200 * kMB};
    // found is a copy of listed, so only its path, description and discovered flag differ. Any
    // label difference on the page comes from those.
    core::ResourceReading found = listed;
    found.unc = "/mnt/new";
    found.description = "discovered ext4 on /dev/sdb1";
    found.discovered = true;
    report.resources = {listed, found};
    report.endedMs = 1;
    const QByteArray page = servers::BuildMetricsPage(report);
    EXPECT_TRUE(
        page.contains("torvalen_resource_free_bytes{resource=\"/srv\",description=\"Data\"} "));
    EXPECT_TRUE(
        page.contains("torvalen_resource_free_bytes{resource=\"/mnt/new\",description=\""
                      "discovered ext4 on /dev/sdb1\",discovered=\"true\"} "));
    // The counts are equal when the label rides on every /mnt/new series. Together with the bare
    // /srv line above, this shows the listed resource did not gain it.
    EXPECT_EQ(page.count("discovered=\"true\""), page.count("resource=\"/mnt/new\""));
}

// consumed is the length of the first request, body included. "plain": 23 bytes of request line, 9
// of Host line and 2 of blank line give 34, leaving "next" for the next parse. "body": 17 + 19 + 2
// + 3 give 41, leaving the extra "d". "LF line ends": 15 + 8 + 1 give 24.
TEST(HttpRequestParse, FramingOfHeadsAndBodies) {
    using P = servers::HttpRequest::Parse;
    const struct {
        const char* name;
        QByteArray input;
        P parse;
        qint64 consumed;  // for Complete
    } cases[] = {
        {"plain", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nnext", P::Complete, 34},
        {"LF line ends", "GET / HTTP/1.1\nHost: a\n\n", P::Complete, 24},
        {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", P::Incomplete, 0},
        {"body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", P::Complete, 41},
        {"body not all there", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", P::Incomplete, 0},
        {"the same length twice",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", P::Complete, 60},
        {"the same length as a list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
         P::Complete, 44},
        {"lengths that differ",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 0\r\n\r\nabc", P::Invalid, 0},
        {"a list that differs", "POST / HTTP/1.1\r\nContent-Length: 0, 3\r\n\r\nabc", P::Invalid,
         0},
        {"a sign", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", P::Invalid, 0},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", P::Invalid, 0},
        {"an exponent", "POST / HTTP/1.1\r\nContent-Length: 1e1\r\n\r\n", P::Invalid, 0},
        {"an empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", P::Invalid, 0},
        {"a length too large", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         P::Invalid, 0},
        {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", P::Invalid,
         0},
        {"blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", P::Invalid,
         0},
        {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", P::Invalid, 0},
        {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", P::Invalid, 0},
        {"a bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", P::Invalid, 0},
        {"a NUL in a value", QByteArray("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", P::Invalid,
         0},
        {"a name with a separator", "GET / HTTP/1.1\r\nX(y): a\r\n\r\n", P::Invalid, 0},
        {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", P::Invalid, 0},
        {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", P::Invalid,
         0},
        {"not HTTP/1.x", "GET / HTTP/2.0\r\n\r\n", P::Invalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request object per case, so nothing parsed earlier leaks into the next result.
        servers::HttpRequest r;
        EXPECT_EQ(servers::HttpRequest::parse(c.input, &r), c.parse);
        // consumed is checked only for Complete, the one outcome for which the table gives a
        // value.
        if (c.parse == P::Complete) {
            EXPECT_EQ(r.consumed, c.consumed);
        }
    }
}

TEST_F(MetricsFixture, KeepAliveFramingAndErrors) {
    // On failure the captured log is printed, since a port that could not be opened shows up
    // there.
    ASSERT_TRUE(servers.metrics().isListening()) << log.lines.join("\n").toStdString();
    // Three pipelined requests on one connection, answered in order; it stays open.
    const Exchange x = exchange(
        "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /other HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
        3);
    ASSERT_EQ(x.heads.size(), 3);
    EXPECT_TRUE(x.heads[0].startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(x.heads[0].contains(
        "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: "));
    // An HTTP/1.1 answer without "Connection: close" leaves the connection open for the next
    // pipelined request.
    EXPECT_FALSE(x.heads[0].contains("Connection: close"));
    EXPECT_TRUE(x.bodies[0].contains("torvalen_build_info{version=\"3.5.5\"} 1\n"));
    // No cycle has run in this test, so the table is empty and the poll timestamp is still zero.
    EXPECT_TRUE(x.bodies[0].contains("\ntorvalen_resources 0\n"));
    EXPECT_TRUE(x.bodies[0].contains("\ntorvalen_last_poll_timestamp_seconds 0.000\n"));
    EXPECT_TRUE(x.heads[1].startsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(x.heads[2].startsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_TRUE(x.heads[2].contains("\r\nAllow: GET, HEAD"));
    // exchange returns as soon as three answers are parsed, so this shows only that the server had
    // not closed by then.
    EXPECT_FALSE(x.closed);

    // Requests that end the connection: HTTP/1.0 without keep-alive, "Connection: close", a
    // request that cannot be framed, and one whose head never ends.
    const struct {
        QByteArray request;
        QByteArray status;
    } closing[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
        {"BROKEN\r\n\r\n", "HTTP/1.1 400"},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400"},
        {"GET /metrics HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "HTTP/1.1 400"},
        {"GET /metrics HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", "HTTP/1.1 400"},
        {"GET /metrics HTTP/1.1\r\nX: " + QByteArray(servers::HttpRequest::kMaxHeadBytes, 'x'),
         "HTTP/1.1 431"},
    };
    // Each request goes on its own connection, and the exchange waits for the close. Every case
    // must give exactly one answer carrying "Connection: close" and then the end of the
    // connection. The last case sends a head of more than kMaxHeadBytes with no blank line, and it
    // is answered 431 without ever being framed.
    for (const auto& c : closing) {
        SCOPED_TRACE(c.request.left(40).toStdString());
        const Exchange e = exchange(c.request, 1, true);
        ASSERT_EQ(e.heads.size(), 1);
        EXPECT_TRUE(e.heads[0].startsWith(c.status)) << e.heads[0].toStdString();
        EXPECT_TRUE(e.heads[0].contains("\r\nConnection: close"));
        EXPECT_TRUE(e.closed);
    }
    // Every one of those connections ends; the count goes back to none.
    EXPECT_TRUE(test::waitFor([&] { return servers.metrics().openConnections() == 0; }));

    // MetricsPort 0 turns the endpoint off at the next start.
    ctx.settings.SettingWrite("TORVALEN", "MetricsPort", "0");
    // The new port value takes effect only through ConfigLoad followed by WebInit. Writing the
    // setting alone changes nothing that is listening.
    ctx.config.ConfigLoad();
    servers.WebInit();
    EXPECT_FALSE(servers.metrics().isListening());
    // fetch marks a connection as refused when Qt reports ConnectionRefusedError, meaning nothing
    // listens on the old port any more.
    EXPECT_TRUE(test::fetch(metricsPort).refused);
}

TEST_F(MetricsFixture, ServesTheLastCycleAndPassesPromtool) {
    // A 64 MB tmpfs gives the exact size 64 × 1048576 = 67108864 expected below.
    test::TmpfsVolume volume(64 * kMB);
    ASSERT_TRUE(volume.ok());
    QTemporaryDir folder;
    const QString missing = folder.path() + "/gone";
    // The expected alert levels are the third argument times kMB: 10 gives 10485760, and 5 (the
    // missing folder) gives 5242880.
    ctx.Resources.ResourceAdd(volume.path(), "Data", 10);
    ctx.Resources.ResourceAdd(missing, "say \"hi\" \\ there", 5);
    // Three entries are made, so torvalen_resources reads 3. Yet only one free_bytes series for
    // this volume may appear, because two identical label sets would clash.
    ctx.Resources.ResourceAdd(volume.path(), "Data", 10);  // the same series twice
    ctx.pollCycle.PollAll();

    // HTTP/1.1 without "Connection: close" keeps the connection open, so the exchange ends after
    // one parsed answer rather than at a close.
    const Exchange x = exchange("GET /metrics HTTP/1.1\r\n\r\n", 1);
    ASSERT_EQ(x.bodies.size(), 1);
    const QByteArray& page = x.bodies[0];
    // Each expected label set ends with "} ", so a match covers the whole label set and is
    // followed directly by the value.
    const QByteArray data = "{resource=\"" + volume.path().toUtf8() + "\",description=\"Data\"} ";
    const QByteArray gone =
        "{resource=\"" + missing.toUtf8() + "\",description=\"say \\\"hi\\\" \\\\ there\"} ";
    const QByteArray lines[] = {
        "torvalen_resource_free_bytes" + data + QByteArray::number(freeBytesOf(volume.path())),
        "torvalen_resource_size_bytes" + data + "67108864",
        "torvalen_resource_alert_level_bytes" + data + "10485760",
        "torvalen_resource_measurement_success" + data + "1",
        "torvalen_resource_in_alert" + data + "0",
        "torvalen_resource_alert_level_bytes" + gone + "5242880",
        "torvalen_resource_measurement_success" + gone + "0",
        "torvalen_resource_in_alert" + gone + "1",
        "torvalen_resource_measurement_failure_info{resource=\"" + missing.toUtf8() +
            "\",description=\"say \\\"hi\\\" \\\\ there\",reason=\"not_found\"} 1",
        "torvalen_resources 3",
        "torvalen_last_poll_timestamp_seconds " +
            QByteArray::number(t.clock.nowValue.toMSecsSinceEpoch() / 1000.0, 'f', 3),
        "torvalen_last_alert_mail_timestamp_seconds 0.000",
        "# TYPE torvalen_resource_free_bytes gauge",
    };
    for (const QByteArray& l : lines)
        EXPECT_TRUE(page.contains("\n" + l + "\n")) << l.toStdString() << "\n"
                                                    << page.toStdString();
    EXPECT_EQ(page.count("torvalen_resource_free_bytes{"), 1);  // the repeated entry left out
    // A failed measurement has no free and total bytes: it is not an empty volume.
    EXPECT_FALSE(page.contains("torvalen_resource_free_bytes" + gone));
    EXPECT_FALSE(page.contains("torvalen_resource_size_bytes" + gone));
    // One success sample for each distinct series: the volume once and the missing folder once.
    EXPECT_EQ(page.count("torvalen_resource_measurement_success{"), 2);
    // No alert mail was attempted: no sample a rule could take for a failure.
    EXPECT_FALSE(page.contains("\ntorvalen_last_alert_mail_success "));
    EXPECT_TRUE(page.contains("# TYPE torvalen_last_alert_mail_success gauge\n"));
    EXPECT_EQ(page.count("failure_info{"), 1);

    // Prometheus's own checker finds nothing to complain about.
    const QString promtool = test::findTool("promtool");
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool (the prometheus package) is not installed";
    QProcess check;
    // Output and errors are merged, so whatever promtool prints is shown when the exit code is not
    // 0.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(promtool, {"check", "metrics"});
    ASSERT_TRUE(check.waitForStarted(10000));
    // promtool reads the exposition on standard input, so the write channel is closed to end its
    // input.
    check.write(page);
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    EXPECT_EQ(check.readAll(), QByteArray());
}

TEST_F(MetricsFixture, PrometheusScrapesTheEndpoint) {
    // unavailable() gives the reason Prometheus cannot run here, or an empty string when it can.
    if (const QString why = test::PrometheusServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TmpfsVolume volume(64 * kMB);
    ASSERT_TRUE(volume.ok());
    QTemporaryDir folder;
    const QString missing = folder.path() + "/gone";
    ctx.Resources.ResourceAdd(volume.path(), "Data", 10);
    ctx.Resources.ResourceAdd(missing, "Gone", 10);
    ctx.pollCycle.PollAll();

    test::PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.start({metricsPort})) << prometheus.error().toStdString();
    const QString data = "{resource=\"" + volume.path() + "\"}";
    const QString gone = "{resource=\"" + missing + "\"}";
    // The query is polled for up to 30 s until it gives `want`. The last value seen is returned,
    // so a failed EXPECT_EQ shows what Prometheus actually had.
    auto settles = [&](const QString& expr, const QString& want) {
        QString got;
        test::waitFor([&] { return (got = prometheus.value(expr)) == want; }, 30000);
        return got;
    };
    EXPECT_EQ(settles("up{job=\"torvalen\"}", "1"), "1");
    EXPECT_EQ(
        settles("torvalen_resource_free_bytes" + data, QString::number(freeBytesOf(volume.path()))),
        QString::number(freeBytesOf(volume.path())));
    EXPECT_EQ(settles("torvalen_resource_size_bytes" + data, "67108864"), "67108864");
    EXPECT_EQ(settles("torvalen_resource_measurement_success" + data, "1"), "1");
    EXPECT_EQ(settles("torvalen_resource_in_alert" + data, "0"), "0");
    // PromQL's absent() gives 1 when no such series exists: the failed measurement has no
    // free-bytes series at all.
    EXPECT_EQ(settles("absent(torvalen_resource_free_bytes" + gone + ")", "1"), "1");
    EXPECT_EQ(settles("torvalen_resource_measurement_success" + gone, "0"), "0");
    EXPECT_EQ(settles("torvalen_resource_in_alert" + gone, "1"), "1");
    EXPECT_EQ(settles("torvalen_resource_measurement_failure_info" + gone, "1"), "1");

    // Free space drops below the alert level and the missing folder appears: after the next
    // cycle Prometheus sees the new values.
    ASSERT_TRUE(volume.fill("big", 60 * kMB));
    // Once the folder exists, the next cycle can measure it, and its failure series goes away.
    ASSERT_TRUE(QDir().mkpath(missing));
    ctx.pollCycle.PollAll();
    // Free space is read only after the cycle that measured it, so both see the same volume state.
    const QString now = QString::number(freeBytesOf(volume.path()));
    EXPECT_EQ(settles("torvalen_resource_free_bytes" + data, now), now);
    EXPECT_EQ(settles("torvalen_resource_in_alert" + data, "1"), "1");
    EXPECT_EQ(settles("torvalen_resource_measurement_success" + gone, "1"), "1");
    // With no labels given, absent() gives 1 only when no resource at all still has a failure info
    // series.
    EXPECT_EQ(settles("absent(torvalen_resource_measurement_failure_info)", "1"), "1");
}

}  // namespace
