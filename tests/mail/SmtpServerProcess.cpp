/*
 * Runs an external SMTP server script under /usr/bin/python3 for tests. available() checks that
 * the interpreter exists and can import aiosmtpd. The constructor starts the script with a folder,
 * credentials and options, then reads the port from its first output line. The destructor closes
 * the script's input and kills it if it does not exit in time.
 */
#include "SmtpServerProcess.h"

#include <QDeadlineTimer>
#include <QFileInfo>

namespace torvalen::test {

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

}  // namespace

bool SmtpServerProcess::available() {
    if (!QFileInfo(kPython).isExecutable()) return false;
    QProcess probe;
    probe.start(kPython, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
    // True only when the probe exits normally with code 0 within ten seconds.
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

SmtpServerProcess::SmtpServerProcess(const QString& script, const QString& folder,
                                     const QString& user, const QString& password,
                                     const QStringList& options) {
    // The server's stderr goes straight to the test's stderr; only stdout is parsed.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(kPython, QStringList{script, folder, user, password} + options);
    if (!process_.waitForStarted(10000)) {
        why_ = QStringLiteral("cannot start ") + kPython;
        return;
    }
    QDeadlineTimer deadline(15000);
    QByteArray out;
    // Reads until a full line arrives, the 15-second deadline passes or the process exits. qMax
    // keeps each wait at least 1 ms.
    while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        out += process_.readAllStandardOutput();
    }
    const QByteArray line = out.left(out.indexOf('\n')).trimmed();
    // A first line such as "PORT 2525" gives port 2525; anything else leaves port_ at 0 and stores
    // the output in why_.
    if (line.startsWith("PORT ")) port_ = static_cast<quint16>(line.mid(5).toUInt());
    if (port_ == 0) why_ = QStringLiteral("the server did not start: ") + QString::fromUtf8(out);
}

SmtpServerProcess::~SmtpServerProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();  // the server stops when its input closes
    // If the server has not exited within five seconds of its input closing, it is killed.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

}  // namespace torvalen::test
