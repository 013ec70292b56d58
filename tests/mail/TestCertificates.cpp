/*
 * Builds the certificate files by running the openssl command in the given folder. The constructor
 * does all the work, in the order the steps need: two CAs, then the extension files, then the
 * server key and its two requests, then signing with ca.pem and ca.key. `run` keeps the first
 * failure in why_, so ok() tells whether every step succeeded.
 */
#include "TestCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <tuple>
#include <utility>

namespace torvalen::test {

namespace {

// Fixed path, so available() checks this file only and not the search path.
const QString kOpenssl = QStringLiteral("/usr/bin/openssl");

}  // namespace

bool TestCertificates::available() {
    return QFileInfo(kOpenssl).isExecutable();
}

bool TestCertificates::run(const QStringList& arguments) {
    // After a failed step, later steps start no process and why_ keeps the first error.
    if (!why_.isEmpty()) return false;
    QProcess p;
    // Merging channels puts openssl's error text into the readAll() output used in the message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(folder_);
    p.start(kOpenssl, arguments);
    // A timeout of 60 s, a crash and a nonzero exit code all count as failure.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Only a timed-out process is still running; it is killed and awaited before p is
        // destroyed.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        why_ = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) +
               QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

TestCertificates::TestCertificates(const QString& folder) : folder_(folder) {
    if (!available()) {
        why_ = QStringLiteral("the openssl command is not installed");
        return;
    }
    // A new P-256 key each time; -nodes leaves it unencrypted, so openssl asks for no pass phrase.
    const QStringList key = {QStringLiteral("-newkey"), QStringLiteral("ec"),
                             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                             QStringLiteral("-nodes")};
    // Both CAs are self-signed, but only "ca" signs the server certificates below.
    for (const char* ca : {"ca", "other-ca"}) {
        const QString name = QLatin1String(ca);
        run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
            QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                        QStringLiteral("-out"), name + QStringLiteral(".pem"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=Torvalen test ") + name, QStringLiteral("-addext"),
                        QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    }
    // Appended after each file's subjectAltName line.
    const QByteArray usage =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage="
        "serverAuth\n";
    for (const auto& [name, names] :
         {std::pair{"server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"},
          std::pair{"wrong-host.ext", "subjectAltName=DNS:mail.other.test\n"}}) {
        QFile ext(folder_ + QLatin1Char('/') + QLatin1String(name));
        if (!ext.open(QIODevice::WriteOnly) || ext.write(QByteArray(names) + usage) < 0) {
            why_ = QStringLiteral("cannot write ") + ext.fileName();
            return;
        }
    }
    // Makes server.key and server.csr; the next request reuses server.key for another host name.
    run(QStringList{QStringLiteral("req")} + key +
        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                    QStringLiteral("server.csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1")});
    run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
         QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("wrong-host.csr"),
         QStringLiteral("-subj"), QStringLiteral("/CN=mail.other.test")});
    // The same key in three certificates of the first CA: right, for another host, expired.
    for (const auto& [out, csr, days, ext] :
         {std::tuple{"server.pem", "server.csr", "2", "server.ext"},
          std::tuple{"wrong-host.pem", "wrong-host.csr", "2", "wrong-host.ext"},
          std::tuple{"expired.pem", "server.csr", "-1", "server.ext"}}) {
        // -CAcreateserial makes the serial file at the first signing. For expired.pem, "-1" days
        // puts the end of validity before its start.
        run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QLatin1String(csr), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-out"), QLatin1String(out), QStringLiteral("-days"),
             QLatin1String(days), QStringLiteral("-extfile"), QLatin1String(ext)});
    }
}

}  // namespace torvalen::test
