#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace torvalen::test {

// A real Prometheus server (Debian's prometheus) for one test: it scrapes the given loopback
// targets every second, keeps its storage in a temporary folder, serves its web interface on a
// free port of 127.0.0.1, and runs in a process group of its own that is killed when the object
// goes (also when the test process dies). `unavailable()` says why it cannot run here.
class PrometheusServer {
public:
    PrometheusServer();
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    static QString unavailable();

    // How the targets are scraped: plain HTTP by default; HTTPS trusting the certificates of
    // `caFile` when it is set; with basic auth when `user` is set.
    struct Scrape {
        QString caFile;
        QString user, password;
    };

    // Starts scraping "127.0.0.1:<port>/metrics" of every port under the job "torvalen" and
    // waits until the web interface answers (at most 30 s).
    bool start(const QList<quint16>& targetPorts, const Scrape& scrape = {});
    void stop();

    // An instant query through the HTTP API; the result vector ("data.result"), empty on any
    // failure. Processes events while it waits, so servers on this thread go on answering.
    QJsonArray query(const QString& expression);
    // The value of the single series `expression` returns, as text ("" when not exactly one).
    QString value(const QString& expression);

    quint16 port() const { return port_; }
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    quint16 port_ = 0;
    QString error_;
};

// The program `name` from the usual folders (also /usr/sbin), or "".
QString findTool(const QString& name);

// GET `target` from 127.0.0.1:`port` as HTTP/1.0 and return the body of a 200 answer ("" on
// anything else). Processes events while it waits (at most `ms`).
QByteArray httpGet(quint16 port, const QByteArray& target, int ms = 10000);

}  // namespace torvalen::test
