#pragma once

#include <QString>

namespace torvalen::test {

// Two certificate authorities made with openssl in `folder` at run time, and a server
// certificate for 127.0.0.1 (and localhost) signed by the first. Keys are P-256, valid for two
// days from now. Two faulty certificates for the same server key, signed by the first CA too:
// one for another host name, one expired.
class TestCertificates {
public:
    explicit TestCertificates(const QString& folder);

    bool ok() const { return why_.isEmpty(); }
    QString why() const { return why_; }

    QString caFile() const { return folder_ + QStringLiteral("/ca.pem"); }
    // A CA that signed nothing the server shows.
    QString otherCaFile() const { return folder_ + QStringLiteral("/other-ca.pem"); }
    QString serverCertificate() const { return folder_ + QStringLiteral("/server.pem"); }
    QString serverKey() const { return folder_ + QStringLiteral("/server.key"); }
    // For mail.other.test only.
    QString wrongHostCertificate() const { return folder_ + QStringLiteral("/wrong-host.pem"); }
    // For 127.0.0.1, its validity ended before it began: a day ago.
    QString expiredCertificate() const { return folder_ + QStringLiteral("/expired.pem"); }

    // Whether the openssl command is installed.
    static bool available();

private:
    bool run(const QStringList& arguments);

    QString folder_;
    QString why_;
};

}  // namespace torvalen::test
