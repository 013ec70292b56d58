// The dashboard in a real browser (Debian's headless chromium through chromium-driver and
// python3-selenium, tests/browser/dashboard.py) against an agent with three tmpfs volumes and
// the shares of a real smbd: the figures in the page are the agent's, a volume filled during
// the test shows a falling chart and a forecast line, the share that fails shows its reason,
// nothing is logged on the console, no request leaves the agent, and axe-core finds nothing
// serious or critical, light, dark and at a phone's width. Skipped where the browser cannot
// start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "servers/StatusServers.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;

namespace {

// Sizes below are whole multiples of this 2^20, so 64 * kMB makes a tmpfs of 67108864 bytes.
constexpr quint64 kMB = 1048576;
// Exit code of the browser script that skipped() takes as "the browser cannot start here"; any
// other exit code is not a skip.
constexpr int kSkip = 77;

// The browser script, read line by line while this thread serves the agent.
class Browser {
public:
    // start() does not wait. Separate channels keep stdout for the JSON lines that next() reads,
    // while stderr piles up for errors().
    explicit Browser(const QStringList& args) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(
            QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral(TORVALEN_TESTS_DIR "/browser/dashboard.py")} + args);
    }
    // A script still running, for example after a failed assertion returned early, is killed, and
    // its end is awaited for up to 5 seconds.
    ~Browser() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The next line of JSON, or an empty object when the script ended or `ms` passed.
    QJsonObject next(int ms) {
        // Returns early once a whole line is buffered or the script has exited. The check below is
        // still needed, because the wait may also end at `ms` with no line. A line that is not a
        // JSON object also gives an empty object.
        test::waitFor(
            [&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, ms);
        if (!process_.canReadLine()) return {};
        return QJsonDocument::fromJson(process_.readLine()).object();
    }
    // Compact JSON holds no newline, so each object goes out as exactly one line, ended by the
    // added "\n".
    void send(const QJsonObject& o) {
        process_.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n");
    }
    // Used only after next() came back empty. It gives the script up to one second to exit, and
    // true only if it exited with kSkip.
    bool skipped() {
        test::waitFor([&] { return process_.state() == QProcess::NotRunning; }, 1000);
        return process_.state() == QProcess::NotRunning && process_.exitCode() == kSkip;
    }
    // Whatever the script wrote on stderr so far, shown in assertion messages when a step is
    // missing.
    QString errors() { return QString::fromUtf8(process_.readAllStandardError()); }

private:
    QProcess process_;
};

TEST(DashboardBrowser, TheAgentsFiguresChartsAndReasonsInARealBrowser) {
    if (const QString why = test::SambaServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!QFile::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    // Three local volumes and a fourth exported over SMB as "data". The shared one is 8 MiB.
    test::TmpfsVolume prefilled(64 * kMB), filled(32 * kMB), steady(16 * kMB), shared(8 * kMB);
    ASSERT_TRUE(prefilled.ok() && filled.ok() && steady.ok() && shared.ok());
    test::SambaServer server;
    server.addShare("data", shared.path());
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    platform::SmbVolumes::Options options;
    options.helperPath = platform::smbHelperPath();
    options.port = server.port();
    platform::SmbVolumes shares(options);
    platform::LocalVolumes local;
    platform::VolumeRouter router(local, &shares);
    test::TestEnv t;
    t.env().setVolumes(&router);
    core::AgentContext ctx(t.env());
    test::CaptureLog log;
    ctx.statusLog = &log;
    servers::StatusServers statusServers(ctx);
    const quint16 webPort = test::freePort();
    ctx.settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
    ctx.settings.SettingWrite("TORVALEN", "ForecastHours", 1);
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    ctx.Resources.ResourceAdd(prefilled.path(), "Filled before", 8);
    ctx.Resources.ResourceAdd(filled.path(), "Filled during the test", 4);
    ctx.Resources.ResourceAdd(steady.path(), "Steady", 1);
    ctx.Resources.ResourceAdd(server.unc("data"), "Share", 1);
    const QString missing = server.unc("missing");
    // The server exports only "data", so this UNC names a share that does not exist and gives the
    // row that fails.
    ctx.Resources.ResourceAdd(missing, "Share that fails", 1);
    statusServers.WebInit();
    // With the timer off, cycles run only through cycle(). Each one moves the test clock 300 s
    // ahead, polls, and flushes history so the page can chart it.
    ctx.pollCycle.setPollTimerEnabled(false);
    int files = 0;
    auto cycle = [&] {
        t.clock.nowValue = t.clock.nowValue.addSecs(300);
        ctx.pollCycle.PollAll();
        ctx.pollCycle.history()->flush();
    };
    // Six cycles of 4 MiB each: 24 MiB of the 64 MiB are used over 30 minutes of test clock before
    // the page opens.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(prefilled.fill(QStringLiteral("f%1").arg(files++), 4 * kMB));
        cycle();
    }

    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(webPort);
    // The script is run in "test" mode with the dashboard's address and the local axe-core file.
    // It answers first with a "loaded" step.
    Browser browser({QStringLiteral("test"), base + "dashboard",
                     QStringLiteral(TORVALEN_TESTS_DIR "/vendor/axe-core/axe.min.js")});
    // An empty answer with exit code kSkip, or a "skip" key, means the script could not run a
    // browser. Anything else without "loaded" fails and shows the script's stderr.
    const QJsonObject loaded = browser.next(60000);
    if (loaded.isEmpty() && browser.skipped()) GTEST_SKIP() << "the browser cannot start here";
    if (loaded.contains("skip")) GTEST_SKIP() << loaded["skip"].toString().toStdString();
    ASSERT_EQ(loaded["step"].toString(), "loaded") << browser.errors().toStdString();

    // Each row holds the figures of the last cycle.
    auto compare = [&](const QJsonArray& rows) {
        // Each row is matched by its path to the reading with the same unc. Free and total are
        // whole byte counts, and the level is "<n> MB". Inode counts are compared by prefix in
        // English grouping, e.g. 1234 as "1,234".
        ASSERT_EQ(rows.size(), ctx.lastCycle.resources.size());
        for (const QJsonValue& v : rows) {
            const QJsonObject row = v.toObject();
            const QString path = row["path"].toString();
            SCOPED_TRACE(path.toStdString());
            const auto it =
                std::find_if(ctx.lastCycle.resources.begin(), ctx.lastCycle.resources.end(),
                             [&](const core::ResourceReading& r) { return r.unc == path; });
            ASSERT_NE(it, ctx.lastCycle.resources.end());
            EXPECT_EQ(row["free"].toString(), QString::number(it->freeBytes));
            EXPECT_EQ(row["total"].toString(), QString::number(it->totalBytes));
            EXPECT_EQ(row["level"].toString(), QString::number(it->alertLevelMB) + " MB");
            if (!it->measured()) {
                EXPECT_EQ(row["state"].toString(), "failed");
                EXPECT_EQ(row["stateText"].toString(),
                          "Failed: " + platform::volumeErrorText(it->error));
            } else {
                EXPECT_EQ(row["state"].toString(), it->inAlert ? "alert" : "ok");
            }
            if (it->inodes > 0) {
                EXPECT_TRUE(row["inodes"].toString().startsWith(
                    QLocale(QLocale::English).toString(it->inodesFree)))
                    << row["inodes"].toString().toStdString();
            }
        }
    };
    compare(loaded["rows"].toArray());
    // Returns a copy of the last cycle's reading for that path, or a default reading if none has
    // that unc.
    const auto reading = [&](const QString& path) {
        for (const core::ResourceReading& r : ctx.lastCycle.resources)
            if (r.unc == path) return r;
        return core::ResourceReading();
    };
    EXPECT_FALSE(reading(missing).measured());
    EXPECT_TRUE(reading(server.unc("data")).measured());

    // The volume fills while the page is open; the page takes the new cycles by itself.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(filled.fill(QStringLiteral("g%1").arg(files++), 2 * kMB));
        cycle();
    }
    ASSERT_GE(reading(filled.path()).fullSeconds, 0) << "a forecast for the filling volume";
    // Tells the script which free value to wait for on that row and which filter text to type. The
    // final "done" step may take up to two minutes.
    browser.send({{"path", filled.path()},
                  {"free", QString::number(reading(filled.path()).freeBytes)},
                  {"filter", "missing"}});
    const QJsonObject done = browser.next(120000);
    ASSERT_EQ(done["step"].toString(), "done") << browser.errors().toStdString();
    EXPECT_TRUE(done["refreshed"].toBool());
    EXPECT_TRUE(done["notReloaded"].toBool());
    compare(done["rows"].toArray());

    // A falling chart (SVG y grows downwards) and the forecast drawn forward.
    const QJsonObject chart = done["chart"].toObject();
    const QJsonArray lines = chart["polylines"].toArray();
    ASSERT_FALSE(lines.isEmpty()) << QJsonDocument(done).toJson().toStdString();
    // Each point is "x,y", and only y is kept from the last polyline. y never decreasing, and the
    // last above the first, means free space fell.
    QList<double> ys;
    for (const QString& point : lines.last().toString().split(' '))
        ys << point.section(',', 1).toDouble();
    ASSERT_GE(ys.size(), 5) << QJsonDocument(chart).toJson().toStdString();
    for (qsizetype i = 1; i < ys.size(); ++i)
        EXPECT_GE(ys[i], ys[i - 1]) << lines.last().toString().toStdString();
    EXPECT_GT(ys.last(), ys.first());
    EXPECT_EQ(chart["forecast"].toInt(), 1);
    EXPECT_EQ(chart["alert"].toInt(), 1);
    EXPECT_TRUE(chart["caption"].toString().contains("Forecast: full on"))
        << chart["caption"].toString().toStdString();

    // The "missing" filter must leave only the failing share's path.
    EXPECT_EQ(done["filtered"].toArray(), QJsonArray{missing});
    EXPECT_EQ(done["sortByName"].toString(), "name");
    const QJsonObject violations = done["violations"].toObject();
    // Violations of any impact below serious are tolerated, in each of the three views.
    for (const char* view : {"light", "dark", "phone"}) {
        for (const QJsonValue& v : violations[view].toArray()) {
            const QString impact = v.toObject()["impact"].toString();
            EXPECT_TRUE(impact != "serious" && impact != "critical")
                << view << ": " << QJsonDocument(v.toObject()).toJson().toStdString();
        }
    }
    EXPECT_TRUE(done["console"].toArray().isEmpty())
        << QJsonDocument(done["console"].toArray()).toJson().toStdString();
    const QJsonArray requests = done["requests"].toArray();
    EXPECT_GE(requests.size(), 3);
    // The browser's own pages (its new tab before the dashboard) use no network.
    for (const QJsonValue& url : requests)
        EXPECT_TRUE(url.toString().startsWith(base) || url.toString().startsWith("data:") ||
                    url.toString().startsWith("chrome://"))
            << url.toString().toStdString();
}

}  // namespace
