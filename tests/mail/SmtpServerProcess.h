#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace torvalen::test {

// The real SMTP server of tests/mail/smtp_server.py (aiosmtpd, run with Debian's own python3)
// on a free loopback port, requiring AUTH LOGIN with the given credentials and storing every
// message in `folder`. `options` are the script's own (--tls CERT KEY, --implicit, --port N).
// Stopped when this object goes, also when a test fails.
class SmtpServerProcess {
public:
    SmtpServerProcess(const QString& script, const QString& folder, const QString& user,
                      const QString& password, const QStringList& options = {});
    ~SmtpServerProcess();

    // 0 when the server could not be started; `why` then says why.
    quint16 port() const { return port_; }
    QString why() const { return why_; }

    // Whether Debian's python3 with aiosmtpd is installed.
    static bool available();

private:
    QProcess process_;
    quint16 port_ = 0;
    QString why_;
};

}  // namespace torvalen::test
