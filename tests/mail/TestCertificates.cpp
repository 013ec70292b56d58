#include "TestCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace torvalen::test {

namespace {

const QString kOpenssl = QStringLiteral("/usr/bin/openssl");

}  // namespace

bool TestCertificates::available() {
    return QFileInfo(kOpenssl).isExecutable();
}

bool TestCertificates::run(const QStringList& arguments) {
    if (!why_.isEmpty()) return false;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(folder_);
    p.start(kOpenssl, arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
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
    const QStringList key = {QStringLiteral("-newkey"), QStringLiteral("ec"),
                             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                             QStringLiteral("-nodes")};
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
    QFile ext(folder_ + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                     "basicConstraints=CA:FALSE\n"
                                                     "keyUsage=critical,digitalSignature\n"
                                                     "extendedKeyUsage=serverAuth\n") < 0) {
        why_ = QStringLiteral("cannot write ") + ext.fileName();
        return;
    }
    ext.close();
    run(QStringList{QStringLiteral("req")} + key +
        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                    QStringLiteral("server.csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1")});
    run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
         QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
         QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
         QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
}

}  // namespace torvalen::test
