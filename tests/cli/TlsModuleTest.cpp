// OpenSSL stays out of the agent until the metrics endpoint is to speak TLS: each of the built
// programs that run the agent (torvalen-agent, and torvalen on its own), copied with the TLS
// module into a temporary installation and run as the service in the foreground, maps no
// libssl or libcrypto while it serves the endpoint in plain HTTP; with a certificate and key it
// serves HTTPS through the installation's own module; with a module that cannot be loaded the
// endpoint stays off and the event log says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "Installation.h"
#include "core/AgentContext.h"
#include "mail/TestCertificates.h"
#include "platform/LinuxEnv.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

// One request with curl; the HTTP status (0: no HTTP answer) and the body.
std::pair<int, QByteArray> curl(const QStringList& arguments) {
    QTemporaryDir dir;
    QProcess p;
    p.start(QStringLiteral("curl"), QStringList{"-s", "-o", dir.path() + "/body", "-w",
                                                "%{http_code}", "--max-time", "10"} +
                                        arguments);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        return {0, {}};
    }
    return {p.readAllStandardOutput().trimmed().toInt(), test::readFile(dir.path() + "/body")};
}

// The OpenSSL libraries and TLS modules that process `pid` maps.
QStringList tlsMappings(qint64 pid) {
    static const QRegularExpression tls(QStringLiteral("/(libssl|libcrypto)\\.so|/torvalen-tls"));
    QStringList found;
    for (const QByteArray& line :
         test::readFile("/proc/" + QString::number(pid) + "/maps").split('\n')) {
        const qsizetype path = line.indexOf('/');
        if (path < 0) continue;
        const QString file = QString::fromUtf8(line.mid(path));
        if (tls.match(file).hasMatch() && !found.contains(file)) found << file;
    }
    return found;
}

template <typename F>
bool waitUntil(F done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
    return true;
}

// A copy of one built program and of the TLS module in a folder of their own, watching that
// folder, run as the service in the foreground.
class Agent {
public:
    explicit Agent(const char* program, const char* built) {
        exe_ = dir_.path() + "/" + program;
        QFile::copy(QString::fromUtf8(built), exe_);
        QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
        QFile::copy(QStringLiteral(TORVALEN_TLS_MODULE), module());
        env_ = std::make_unique<platform::LinuxEnv>(dir_.path());
        ctx_ = std::make_unique<core::AgentContext>(*env_);
        metricsPort = test::agentPort();
        set("WebPort", QString::number(test::agentPort()));
        set("NetPort", QString::number(test::agentPort()));
        set("MetricsPort", QString::number(metricsPort));
        test::writeFile(dir_.path() + "/Torvalen.unc",
                        "\"" + dir_.path().toUtf8() + "{CR}Here{CR}0\"\r\n");
    }
    ~Agent() { stop(); }

    void set(const char* name, const QString& value) {
        ctx_->settings.SettingWrite("TORVALEN", name, value);
    }
    QString module() const {
        return dir_.path() + "/" + QFileInfo(QStringLiteral(TORVALEN_TLS_MODULE)).fileName();
    }
    QString folder() const { return dir_.path(); }

    // `asUser`: the program runs under setpriv with these arguments in front.
    bool start(const QStringList& asUser = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("TORVALEN_NO_SYSLOG", "1");
        e.insert("TORVALEN_NO_SYSTEMD", "1");
        process_.setProcessEnvironment(e);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        if (asUser.isEmpty())
            process_.start(exe_, {"--service"});
        else
            process_.start(QStringLiteral("setpriv"), asUser + QStringList{exe_, "--service"});
        return process_.waitForStarted(5000);
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        const auto pid = static_cast<pid_t>(process_.processId());
        if (pid > 0) ::kill(pid, SIGTERM);
        if (!process_.waitForFinished(10000) && pid > 0) {
            ::kill(pid, SIGKILL);
            process_.waitForFinished(5000);
        }
    }
    qint64 pid() const { return process_.processId(); }

    QStringList eventTexts() const { return test::eventTexts(dir_.path()); }

    quint16 metricsPort = 0;

private:
    QTemporaryDir dir_;
    QString exe_;
    std::unique_ptr<platform::LinuxEnv> env_;
    std::unique_ptr<core::AgentContext> ctx_;
    QProcess process_;
};

TEST(TlsModule, TheAgentMapsOpenSslOnlyWhenTheMetricsEndpointSpeaksTls) {
    if (!test::TestCertificates::available() || QStandardPaths::findExecutable("curl").isEmpty())
        GTEST_SKIP() << "openssl and curl are needed";
    QTemporaryDir certificateFolder;
    const test::TestCertificates certificates(certificateFolder.path());
    ASSERT_TRUE(certificates.ok()) << certificates.why().toStdString();

    const struct {
        const char* program;
        const char* built;
    } programs[] = {
        {"torvalen-agent", TORVALEN_AGENT_EXECUTABLE},
        {"torvalen", TORVALEN_EXECUTABLE},  // alone in its folder: the agent runs in it
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        Agent agent(p.program, p.built);
        ASSERT_NE(agent.metricsPort, 0);
        const QString http = "http://127.0.0.1:" + QString::number(agent.metricsPort) + "/metrics";
        const QString https =
            "https://127.0.0.1:" + QString::number(agent.metricsPort) + "/metrics";

        // Plain HTTP: served, and not one OpenSSL page in the process.
        ASSERT_TRUE(agent.start());
        std::pair<int, QByteArray> got;
        EXPECT_TRUE(waitUntil([&] { return (got = curl({http})).first == 200; }, 20000))
            << got.first;
        EXPECT_TRUE(got.second.contains("torvalen_build_info{")) << got.second.toStdString();
        EXPECT_EQ(tlsMappings(agent.pid()), QStringList());
        agent.stop();

        // A certificate and key: HTTPS, through the module beside the program.
        agent.set("MetricsTLSCert", certificates.serverCertificate());
        agent.set("MetricsTLSKey", certificates.serverKey());
        ASSERT_TRUE(agent.start());
        EXPECT_TRUE(waitUntil(
            [&] {
                return (got = curl({"--cacert", certificates.caFile(), https})).first == 200;
            },
            20000))
            << got.first << "\n"
            << agent.eventTexts().join('\n').toStdString();
        EXPECT_TRUE(got.second.contains("torvalen_build_info{")) << got.second.toStdString();
        EXPECT_EQ(curl({http}).first, 0) << "no plain HTTP on the HTTPS port";
        const QStringList mapped = tlsMappings(agent.pid());
        EXPECT_TRUE(mapped.contains(agent.module())) << mapped.join('\n').toStdString();
        EXPECT_FALSE(mapped.filter(QRegularExpression("/libssl\\.so")).isEmpty())
            << mapped.join('\n').toStdString();
        agent.stop();

        // A module that cannot be loaded: the endpoint stays off, and the log says why.
        test::writeFile(agent.module(), "not a module");
        ASSERT_TRUE(agent.start());
        const QString expected =
            "ERROR(MetricsInit): HTTPS cannot start: the TLS module cannot "
            "be loaded: " +
            agent.module() + ": ";
        QStringList errors;
        EXPECT_TRUE(waitUntil(
            [&] { return !(errors = agent.eventTexts().filter("MetricsInit")).isEmpty(); }, 20000));
        ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith(expected)) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].endsWith("; the metrics endpoint stays off"))
            << errors[0].toStdString();
        EXPECT_EQ(curl({"--cacert", certificates.caFile(), https}).first, 0);
        EXPECT_EQ(tlsMappings(agent.pid()), QStringList());
        agent.stop();
    }
}

// The packaged agent runs as its own user and reads the TLS files only after it has given up
// CAP_DAC_READ_SEARCH (to its measuring helper): a key that only root may read is refused with a
// line that says why, although the agent started with the capability, as the unit starts it.
TEST(TlsModule, TheAgentReadsTlsFilesWithItsOwnRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    if (!test::TestCertificates::available()) GTEST_SKIP() << "openssl is needed";
    QTemporaryDir certificateFolder;
    const test::TestCertificates certificates(certificateFolder.path());
    ASSERT_TRUE(certificates.ok()) << certificates.why().toStdString();
    Agent agent("torvalen-agent", TORVALEN_AGENT_EXECUTABLE);
    const QString helper = agent.folder() + "/torvalen-statfs";
    ASSERT_TRUE(QFile::copy(QStringLiteral(TORVALEN_BUILD_PROGRAMS "/torvalen-statfs"), helper));
    const QString certificate = agent.folder() + "/metrics.pem";
    const QString key = agent.folder() + "/metrics.key";
    ASSERT_TRUE(QFile::copy(certificates.serverCertificate(), certificate));
    ASSERT_TRUE(QFile::copy(certificates.serverKey(), key));
    agent.set("MetricsTLSCert", certificate);
    agent.set("MetricsTLSKey", key);
    // The installation belongs to the user nobody, but for the key: root's, mode 0600.
    const QStringList owned = QDir(agent.folder()).entryList(QDir::Files) << ".";
    for (const QString& f : owned) {
        const QByteArray path = QFile::encodeName(agent.folder() + "/" + f);
        ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0) << path.constData();
    }
    ASSERT_EQ(::chown(QFile::encodeName(key).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);

    ASSERT_TRUE(
        agent.start({"--reuid=65534", "--regid=65534", "--clear-groups",
                     "--inh-caps=-all,+dac_read_search", "--ambient-caps=-all,+dac_read_search"}));
    QStringList errors;
    EXPECT_TRUE(waitUntil(
        [&] { return !(errors = agent.eventTexts().filter("MetricsInit")).isEmpty(); }, 20000));
    ASSERT_EQ(errors.size(), 1) << agent.eventTexts().join('\n').toStdString();
    EXPECT_EQ(errors[0], "ERROR(MetricsInit): HTTPS cannot start: cannot read \"" + key +
                             "\": Permission denied (it is read with the rights of the user "
                             "nobody; give that user or its group read access); the metrics "
                             "endpoint stays off");
    // The agent holds no capability; its helper holds CAP_DAC_READ_SEARCH alone.
    const QByteArray status = test::readFile("/proc/" + QString::number(agent.pid()) + "/status");
    EXPECT_TRUE(status.contains("\nCapEff:\t0000000000000000\n")) << status.toStdString();
    EXPECT_EQ(tlsMappings(agent.pid()), QStringList());
}

}  // namespace
