// The metrics endpoint over HTTPS with basic auth: curl and a real Prometheus as its clients,
// on loopback, with certificates and password hashes made for the test.
#include <crypt.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "core/AgentContext.h"
#include "mail/TestCertificates.h"
#include "servers/MetricsAuth.h"
#include "servers/StatusServers.h"
#include "support/PrometheusServer.h"
#include "support/TestSupport.h"
#include "tests/servers/Loopback.h"

using namespace torvalen;
using test::waitFor;

namespace {

// A hash of `password` made by libxcrypt with a fresh salt of `prefix` ("$y$", "$2b$").
QByteArray hashOf(const QByteArray& password, const char* prefix) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) return {};
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.constData(), salt, data.get());
    return out && out[0] != '*' ? QByteArray(out) : QByteArray();
}

struct Answer {
    int status = 0;  // 0: no HTTP answer
    QByteArray headers, body;
};

// One request with curl, the event loop running meanwhile (the endpoint lives on it).
Answer curl(const QStringList& arguments, const QString& url) {
    QTemporaryDir dir;
    QProcess p;
    p.start(test::findTool("curl"),
            QStringList{"-s", "-o", dir.path() + "/body", "-D", dir.path() + "/head", "-w",
                        "%{http_code}", "--max-time", "20"} +
                arguments + QStringList{url});
    waitFor([&] { return p.state() == QProcess::NotRunning; }, 30000);
    Answer a;
    a.status = p.readAllStandardOutput().trimmed().toInt();
    QFile head(dir.path() + "/head"), body(dir.path() + "/body");
    if (head.open(QIODevice::ReadOnly)) a.headers = head.readAll();
    if (body.open(QIODevice::ReadOnly)) a.body = body.readAll();
    return a;
}

class MetricsTlsTest : public ::testing::Test {
protected:
    MetricsTlsTest() : certificates(folder.path()), ctx(t.env()), servers(ctx) {
        ctx.statusLog = &log;
        metricsPort = test::freePort();
        ctx.settings.SettingWrite("TORVALEN", "WebPort", int(test::freePort()));
        ctx.settings.SettingWrite("TORVALEN", "MetricsPort", int(metricsPort));
        ctx.config.ConfigLoad();
    }
    ~MetricsTlsTest() override { ctx.pollCycle.setPollTimerEnabled(false); }

    void start() {
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        servers.WebInit();
        ctx.pollCycle.setPollTimerEnabled(false);
    }
    void secure(const QByteArray& users) {
        ctx.settings.SettingWrite("TORVALEN", "MetricsTLSCert", certificates.serverCertificate());
        ctx.settings.SettingWrite("TORVALEN", "MetricsTLSKey", certificates.serverKey());
        ctx.settings.SettingWrite("TORVALEN", "MetricsUsers", QString::fromLatin1(users));
    }
    QString url() const { return "https://127.0.0.1:" + QString::number(metricsPort) + "/metrics"; }

    QTemporaryDir folder;
    test::TestCertificates certificates;
    test::TestEnv t;
    test::CaptureLog log;
    core::AgentContext ctx;
    servers::StatusServers servers;
    quint16 metricsPort = 0;
};

// Right, wrong and missing passwords of both hash kinds over HTTPS; a client that fails is
// slowed down, and every failure is counted.
TEST_F(MetricsTlsTest, HttpsWithBasicAuth) {
    if (!test::TestCertificates::available() || test::findTool("curl").isEmpty())
        GTEST_SKIP() << "openssl and curl are needed";
    ASSERT_TRUE(certificates.ok()) << certificates.why().toStdString();
    const QByteArray yescrypt = hashOf("s3cret pass", "$y$");
    const QByteArray bcrypt = hashOf("other:pass", "$2b$");
    ASSERT_TRUE(yescrypt.startsWith("$y$") && bcrypt.startsWith("$2b$"));
    secure("prom:" + yescrypt + ", other:" + bcrypt);
    ctx.Resources.ResourceAdd("/data", "Data", 10);
    start();
    ASSERT_TRUE(servers.metrics().isListening()) << log.lines.join("\n").toStdString();
    const QStringList ca{"--cacert", certificates.caFile()};

    const Answer right = curl(ca + QStringList{"-u", "prom:s3cret pass"}, url());
    EXPECT_EQ(right.status, 200) << right.headers.toStdString();
    EXPECT_TRUE(right.body.contains("\ntorvalen_build_info{version=\"3.5.5\"} 1\n"));
    const Answer other = curl(ca + QStringList{"-u", "other:other:pass"}, url());
    EXPECT_EQ(other.status, 200);

    const struct {
        const char* name;
        QStringList args;
    } refused[] = {
        {"no credentials", {}},
        {"a wrong password", {"-u", "prom:wrong"}},
        {"an unknown user", {"-u", "nobody:s3cret pass"}},
        {"the other user's password", {"-u", "other:s3cret pass"}},
    };
    QElapsedTimer clock;
    clock.start();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Answer a = curl(ca + c.args, url());
        EXPECT_EQ(a.status, 401);
        EXPECT_TRUE(a.headers.contains("\r\nWWW-Authenticate: Basic realm="))
            << a.headers.toStdString();
        EXPECT_FALSE(a.body.contains("torvalen_"));
    }
    // Three failed logins in a row: the second waited 250 ms, the third 500 ms.
    EXPECT_GE(clock.elapsed(), 750);
    const Answer after = curl(ca + QStringList{"-u", "prom:s3cret pass"}, url());
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(after.body.contains("\ntorvalen_metrics_auth_failures_total 3\n"))
        << after.body.right(1500).toStdString();

    // Plain HTTP on the HTTPS port gets no HTTP answer.
    EXPECT_EQ(curl({"-u", "prom:s3cret pass"},
                   "http://127.0.0.1:" + QString::number(metricsPort) + "/metrics")
                  .status,
              0);
    // A client that does not trust the certificate's CA stops at the handshake.
    EXPECT_EQ(
        curl({"--cacert", certificates.otherCaFile(), "-u", "prom:s3cret pass"}, url()).status, 0);
}

// A real Prometheus scrapes over HTTPS with basic auth and its CA file and reads a series back;
// with a wrong password it sees the target down.
TEST_F(MetricsTlsTest, PrometheusScrapesOverHttpsWithBasicAuth) {
    if (const QString why = test::PrometheusServer::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!test::TestCertificates::available()) GTEST_SKIP() << "openssl is needed";
    ASSERT_TRUE(certificates.ok()) << certificates.why().toStdString();
    secure("prometheus:" + hashOf("scrape me", "$y$"));
    ctx.Resources.ResourceAdd("/data", "Data", 10);
    start();
    ASSERT_TRUE(servers.metrics().isListening()) << log.lines.join("\n").toStdString();

    test::PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.start({metricsPort}, {certificates.caFile(), "prometheus", "scrape me"}))
        << prometheus.error().toStdString();
    QString got;
    EXPECT_TRUE(
        waitFor([&] { return (got = prometheus.value("up{job=\"torvalen\"}")) == "1"; }, 30000))
        << got.toStdString();
    EXPECT_TRUE(waitFor(
        [&] { return prometheus.value("torvalen_build_info{version=\"3.5.5\"}") == "1"; }, 30000));
    prometheus.stop();

    test::PrometheusServer wrong;
    ASSERT_TRUE(wrong.start({metricsPort}, {certificates.caFile(), "prometheus", "guess"}))
        << wrong.error().toStdString();
    EXPECT_TRUE(waitFor([&] { return wrong.value("up{job=\"torvalen\"}") == "0"; }, 30000));
}

// Settings that cannot be used leave the endpoint off (never open without the protection asked
// for), each with its reason.
TEST_F(MetricsTlsTest, UnusableSettingsKeepTheEndpointOff) {
    if (!test::TestCertificates::available()) GTEST_SKIP() << "openssl is needed";
    ASSERT_TRUE(certificates.ok()) << certificates.why().toStdString();
    const QByteArray hash = hashOf("pw", "$y$");
    const struct {
        const char* name;
        QString cert, key;
        QByteArray users;
        const char* error;
    } cases[] = {
        {"a certificate without its key", certificates.serverCertificate(), "", "",
         "MetricsTLSCert and MetricsTLSKey go together"},
        {"a missing certificate file", folder.path() + "/none.pem", certificates.serverKey(), "",
         "cannot read"},
        {"a key of another certificate", certificates.caFile(), certificates.serverKey(), "",
         "the key \""},
        {"no usable user", certificates.serverCertificate(), certificates.serverKey(),
         "prom:$6$salt$notbcrypt", "MetricsUsers holds no usable user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        ctx.settings.SettingWrite("TORVALEN", "MetricsTLSCert", c.cert);
        ctx.settings.SettingWrite("TORVALEN", "MetricsTLSKey", c.key);
        ctx.settings.SettingWrite("TORVALEN", "MetricsUsers", QString::fromLatin1(c.users));
        start();
        EXPECT_FALSE(servers.metrics().isListening());
        EXPECT_EQ(log.lines.filter("ERROR(MetricsInit)").size(), 1)
            << log.lines.join("\n").toStdString();
        EXPECT_FALSE(log.lines.filter(c.error).isEmpty()) << log.lines.join("\n").toStdString();
    }
    // Users without TLS: served, but the passwords travel in clear and the log says so.
    log.lines.clear();
    ctx.settings.SettingWrite("TORVALEN", "MetricsTLSCert", "");
    ctx.settings.SettingWrite("TORVALEN", "MetricsTLSKey", "");
    ctx.settings.SettingWrite("TORVALEN", "MetricsUsers", "prom:" + QString::fromLatin1(hash));
    start();
    EXPECT_TRUE(servers.metrics().isListening());
    EXPECT_FALSE(log.lines.filter("in clear").isEmpty()) << log.lines.join("\n").toStdString();
    EXPECT_TRUE(test::httpGet(metricsPort, "/metrics").isEmpty());  // 401, no body for us
}

// Hashes whose check costs more than bcrypt cost 12 or the yescrypt default are left out with a
// reason; cheaper ones of both kinds are taken.
TEST(MetricsAuth, HashesAboveTheMaximumCostAreRefused) {
    auto hashLike = [](const char* prefix, unsigned long count) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        if (!crypt_gensalt_rn(prefix, count, nullptr, 0, salt, sizeof salt)) return QString();
        const QString s = QString::fromLatin1(salt);
        // The hash part after the salt, in the form a real hash has.
        return s.startsWith("$2") ? s + QString(31, 'x') : s + "$" + QString(43, 'x');
    };
    const struct {
        const char* prefix;
        unsigned long count;
        bool taken;
    } cases[] = {{"$2b$", 4, true},   {"$2b$", 12, true}, {"$2b$", 13, false},
                 {"$2y$", 16, false}, {"$y$", 0, true},   {"$y$", 1, true},
                 {"$y$", 5, true},    {"$y$", 6, false},  {"$y$", 11, false}};
    for (const auto& c : cases) {
        const QString hash = hashLike(c.prefix, c.count);
        SCOPED_TRACE(hash.toStdString());
        ASSERT_FALSE(hash.isEmpty());
        QStringList bad;
        const QList<servers::MetricsAuth::User> users =
            servers::MetricsAuth::parseUsers("prom:" + hash, &bad);
        EXPECT_EQ(users.size(), c.taken ? 1 : 0);
        EXPECT_EQ(bad.size(), c.taken ? 0 : 1);
        if (!c.taken) {
            EXPECT_TRUE(bad.value(0).contains("costs more than bcrypt cost 12"));
        }
    }
}

// Guessers from many addresses get checks only within the budget, one at a time; a client that
// has not failed waits for one check at most, and its verified credentials stay verified
// across a reload that keeps its user's hash.
TEST(MetricsAuth, AClientThatHasNotFailedIsNotKeptBehindGuessers) {
    servers::MetricsAuth auth;
    const QByteArray hash = hashOf("right", "$2b$");
    auth.setUsers({{"prom", hash}});
    QList<quint64> order;
    QObject::connect(&auth, &servers::MetricsAuth::ready, [&](quint64 id) { order << id; });
    auto basic = [](const QByteArray& password) {
        return "Basic " + ("prom:" + password).toBase64();
    };
    auto waitFor = [&](auto done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    constexpr int kGuessers = 32;
    using Verdict = servers::MetricsAuth::Verdict;
    for (int i = 0; i < kGuessers; ++i)
        ASSERT_EQ(auth.check(100 + i, "g" + QByteArray::number(i), basic("wrong")),
                  Verdict::Pending);
    ASSERT_TRUE(waitFor([&] { return order.size() == kGuessers; }));
    for (int i = 0; i < kGuessers; ++i)
        EXPECT_EQ(auth.check(100 + i, "g" + QByteArray::number(i), {}), Verdict::Denied);
    // Once their delay is over, all guess again at once; then a real scraper comes.
    QThread::msleep(servers::MetricsAuth::kFirstDelayMs + 50);
    order.clear();
    for (int i = 0; i < kGuessers; ++i)
        auth.check(200 + i, "g" + QByteArray::number(i), basic("wrong again"));
    ASSERT_EQ(auth.check(999, "scraper", basic("right")), Verdict::Pending);
    ASSERT_TRUE(waitFor([&] { return order.contains(999); }));
    EXPECT_LE(order.indexOf(999), 1) << order.size();
    EXPECT_EQ(auth.check(999, "scraper", {}), Verdict::Allowed);
    ASSERT_TRUE(waitFor([&] { return order.size() == kGuessers + 1; }));
    EXPECT_EQ(auth.failures(), quint64(2 * kGuessers));

    // Verified: no hash, also after a reload with the same hash; a new hash asks again.
    EXPECT_EQ(auth.check(1000, "scraper", basic("right")), Verdict::Allowed);
    auth.setUsers(servers::MetricsAuth::parseUsers("prom:" + QString::fromLatin1(hash), nullptr));
    EXPECT_EQ(auth.check(1001, "scraper", basic("right")), Verdict::Allowed);
    auth.setUsers({{"prom", hashOf("right", "$2b$")}});
    EXPECT_EQ(auth.check(1002, "scraper", basic("right")), Verdict::Pending);
    ASSERT_TRUE(waitFor([&] { return order.contains(1002); }));
    EXPECT_EQ(auth.check(1002, "scraper", {}), Verdict::Allowed);
}

}  // namespace
