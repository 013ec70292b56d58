/*
 * Runs a real Prometheus process for a test and reads results back through its HTTP API, plus two
 * helpers used across the test support code. start() writes a YAML configuration into the
 * temporary folder, launches the program in a session of its own on a port from
 * unusedLoopbackPort(), and polls its readiness endpoint with httpGet() until it answers. query()
 * and value() go through httpGet() and parse the JSON answer. stop() signals the whole process
 * group, so it relies on the pid that start() records.
 */
#include "support/PrometheusServer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include "support/SambaServer.h"

namespace torvalen::test {

// The sbin folders are searched first because they are often not on a test's PATH; otherwise PATH
// is searched, and "" comes back when neither finds the program.
QString findTool(const QString& name) {
    const QString inSbin = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin")});
    return inSbin.isEmpty() ? QStandardPaths::findExecutable(name) : inSbin;
}

// Driven by socket signals: the request is written once connected, bytes pile up on each
// readyRead, and the wait ends on disconnect, on a socket error or at the deadline, with events
// processed in 10 ms slices.
QByteArray httpGet(quint16 port, const QByteArray& target, int ms) {
    QTcpSocket s;
    QByteArray got;
    bool ended = false;
    QObject::connect(&s, &QTcpSocket::connected,
                     [&] { s.write("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"); });
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::errorOccurred, [&] { ended = true; });
    QObject::connect(&s, &QTcpSocket::disconnected, [&] {
        got += s.readAll();
        ended = true;
    });
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    QDeadlineTimer deadline(ms);
    while (!ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Picks up bytes that arrived after the last readyRead, for example when the deadline ended
    // the wait.
    got += s.readAll();
    const qsizetype end = got.indexOf("\r\n\r\n");
    // The status code sits at offset 9: "HTTP/1.1 200 OK" gives mid(9, 3) == "200". The body
    // begins 4 bytes after the first blank line that ends the headers.
    if (!got.startsWith("HTTP/1.") || got.mid(9, 3) != "200" || end < 0) return QByteArray();
    return got.mid(end + 4);
}

PrometheusServer::PrometheusServer() = default;

PrometheusServer::~PrometheusServer() {
    stop();
}

QString PrometheusServer::unavailable() {
    if (findTool(QStringLiteral("prometheus")).isEmpty())
        return QStringLiteral("Prometheus (the prometheus package) is not installed");
    return QString();
}

bool PrometheusServer::start(const QList<quint16>& targetPorts, const Scrape& scrape) {
    port_ = unusedLoopbackPort();
    QByteArray targets;
    for (quint16 p : targetPorts)
        targets +=
            (targets.isEmpty() ? "'127.0.0.1:" : ", '127.0.0.1:") + QByteArray::number(p) + "'";
    const QString config = dir_.path() + QStringLiteral("/prometheus.yml");
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write ") + config;
        return false;
    }
    // Values in double quotes, escaped as YAML asks.
    auto quoted = [](const QString& v) {
        QByteArray q = v.toUtf8();
        q.replace("\\", "\\\\");
        q.replace("\"", "\\\"");
        return "\"" + q + "\"";
    };
    QByteArray job;
    if (!scrape.caFile.isEmpty())
        job += "    scheme: https\n    tls_config:\n      ca_file: " + quoted(scrape.caFile) + "\n";
    if (!scrape.user.isEmpty())
        job += "    basic_auth:\n      username: " + quoted(scrape.user) +
               "\n      password: " + quoted(scrape.password) + "\n";
    f.write(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: torvalen\n" +
        job + "    static_configs:\n      - targets: [" + targets + "]\n");
    f.close();

    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_.path() + QStringLiteral("/prometheus.out"));
    process_->setWorkingDirectory(dir_.path());
    // Runs in the child before exec: setsid makes Prometheus the leader of its own process group,
    // which stop() signals as -pid, and the parent-death signal kills it if the test process dies.
    process_->setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process_->start(findTool(QStringLiteral("prometheus")),
                    {QStringLiteral("--config.file=") + config,
                     QStringLiteral("--storage.tsdb.path=") + dir_.path() + QStringLiteral("/data"),
                     QStringLiteral("--web.listen-address=127.0.0.1:") + QString::number(port_),
                     QStringLiteral("--log.level=warn")});
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("prometheus did not start: ") + process_->errorString();
        return false;
    }
    pid_ = process_->processId();
    QDeadlineTimer deadline(30000);
    // Gives up early when the process has exited; each probe waits at most 2 s, with 100 ms
    // between probes.
    while (!deadline.hasExpired()) {
        if (process_->state() != QProcess::Running) break;
        if (!httpGet(port_, "/-/ready", 2000).isEmpty()) return true;
        QThread::msleep(100);
    }
    // On failure the last 2000 bytes of the merged output become the error text.
    QFile out(dir_.path() + QStringLiteral("/prometheus.out"));
    out.open(QIODevice::ReadOnly);
    error_ =
        QStringLiteral("prometheus is not ready: ") + QString::fromUtf8(out.readAll().right(2000));
    return false;
}

// A negative pid signals the whole group. SIGTERM gets 10 s, then SIGKILL; the final SIGKILL
// reaches group members that outlived the leader. A second call returns at once because process_
// has been reset.
void PrometheusServer::stop() {
    if (!process_) return;
    if (pid_ > 0) ::kill(static_cast<pid_t>(-pid_), SIGTERM);
    if (!process_->waitForFinished(10000)) {
        if (pid_ > 0) ::kill(static_cast<pid_t>(-pid_), SIGKILL);
        process_->waitForFinished(5000);
    }
    if (pid_ > 0) ::kill(static_cast<pid_t>(-pid_), SIGKILL);
    process_.reset();
    pid_ = 0;
}

// The expression is percent-encoded into the query string; an unparsable body or any status other
// than "success" yields an empty array.
QJsonArray PrometheusServer::query(const QString& expression) {
    const QByteArray body =
        httpGet(port_, "/api/v1/query?query=" + QUrl::toPercentEncoding(expression));
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    if (o.value(QStringLiteral("status")).toString() != QLatin1String("success")) return {};
    return o.value(QStringLiteral("data")).toObject().value(QStringLiteral("result")).toArray();
}

QString PrometheusServer::value(const QString& expression) {
    const QJsonArray r = query(expression);
    if (r.size() != 1) return QString();
    // Each entry's "value" is [timestamp, "sample"], so index 1 is the sample as text.
    return r.at(0).toObject().value(QStringLiteral("value")).toArray().at(1).toString();
}

}  // namespace torvalen::test
