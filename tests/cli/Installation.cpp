/*
 * Test helpers that run copies of the built programs. The constructor copies both executables into
 * a temporary folder, and run() starts the copy of torvalen there. It clears the desktop and
 * locale variables, starts the program in an empty working folder and collects its exit code and
 * both output streams into an Answer. The destructor uses processes() to find every process whose
 * executable is one of those copies and kills it. eventTexts() reads the event log as JSON lines,
 * and agentPort() probes for a port nothing listens on.
 */
#include "Installation.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include "support/TestSupport.h"

namespace torvalen::test {

// Exit code and both streams in one string, for gtest's failure messages.
std::string Answer::dump() const {
    return "exit " + std::to_string(exitCode) + "\nstdout:\n" + out.toStdString() + "\nstderr:\n" +
           err.toStdString();
}

// Each program is copied under its plain name, and the owner's execute bit is added so the copy
// can be started whatever permissions the copy got.
Installation::Installation() {
    for (const auto& [from, name] : {std::pair{TORVALEN_EXECUTABLE, "torvalen"},
                                     std::pair{TORVALEN_AGENT_EXECUTABLE, "torvalen-agent"}}) {
        const QString to = file(QLatin1String(name));
        QFile::copy(QString::fromUtf8(from), to);
        QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
    }
}

// Up to 50 rounds of 20 ms, about one second. A killed process can still be listed until it is
// gone, so each round looks again and stops once none remain.
Installation::~Installation() {
    // Nothing of this installation outlives the test, also when it failed.
    for (int round = 0; round < 50; ++round) {
        const QList<qint64> pids = processes();
        if (pids.isEmpty()) break;
        for (qint64 pid : pids)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        QThread::msleep(20);
    }
}

// The program starts in an empty temporary folder, so files it might create in its working folder
// never mix with the installation's.
Answer Installation::run(const QStringList& args, const QByteArray& input, int ms) {
    QTemporaryDir cwd;
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without display variables the program runs as if no desktop were present. LC_ALL fixes the
    // language and encoding of its output for the string checks.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("LC_ALL", "C.UTF-8");
    environment.insert("TORVALEN_NO_SYSLOG", "1");
    environment.insert("TORVALEN_NO_SYSTEMD", "1");
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(cwd.path());
    p.start(exe(), args);
    Answer r;
    // If the program cannot start, the Answer keeps exit code -1 and empty streams.
    if (!p.waitForStarted(5000)) return r;
    p.write(input);
    // Closing standard input after writing lets a program that reads it see the end instead of
    // waiting.
    p.closeWriteChannel();
    // On time-out the process is killed, and the Answer has exit code -1 and "did not finish" on
    // stderr.
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not finish";
        return r;
    }
    // A crash or a signal gives -1, as the Answer's field documents.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QStringList Installation::eventTexts() const {
    return test::eventTexts(folder());
}

QStringList eventTexts(const QString& folder) {
    QStringList texts;
    // Blank or unparsable lines give an empty object and are skipped, so a trailing newline adds
    // no text.
    for (const QByteArray& line : readFile(folder + "/eventlog.jsonl").split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty()) texts << o["text"].toString();
    }
    return texts;
}

// Processes are matched by the device and inode of the copied files, not by name. Other programs
// called torvalen never match, and a missing copy adds nothing.
QList<qint64> Installation::processes() const {
    QList<qint64> pids;
    QList<std::pair<dev_t, ino_t>> programs;
    for (const char* name : {"torvalen", "torvalen-agent"}) {
        struct stat st {};
        if (::stat(QFile::encodeName(file(QLatin1String(name))).constData(), &st) == 0)
            programs.append({st.st_dev, st.st_ino});
    }
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        struct stat st {};
        // Non-numeric entries are skipped, and so are processes whose exe link cannot be followed,
        // such as those that have already ended.
        if (!ok || ::stat(QFile::encodeName("/proc/" + e + "/exe").constData(), &st) != 0) continue;
        for (const auto& [dev, ino] : programs) {
            if (st.st_dev == dev && st.st_ino == ino) pids << pid;
        }
    }
    return pids;
}

quint16 agentPort() {
    // The seed starts from the process id, so test processes running side by side probe different
    // sequences. Being static, it carries on across calls instead of restarting.
    static quint32 seed = static_cast<quint32>(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 500; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // Ports fall in 20000..31999, for example (seed >> 8) % 12000 = 345 gives 20345.
        const auto port = static_cast<quint16>(20000 + (seed >> 8) % 12000);
        QTcpServer probe;
        // The probe server closes when it goes out of scope, so the port is only known free at
        // that moment. After 500 busy ports the result is 0.
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

}  // namespace torvalen::test
