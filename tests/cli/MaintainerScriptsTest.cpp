// The package's prerm, run as dpkg runs it (as root) in a mount namespace of its own, where
// the package's programs folder and systemd's runtime folder are the test's and the tools it
// calls are recorders: removing the package stops the unit through systemctl's tools and never
// runs a program of the package as root, which would read the settings the members of the
// group torvalen write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/TestSupport.h"

namespace {

struct Outcome {
    int exitCode = -1;
    QByteArray calls;  // one line per recorded call: "<tool> <uid> <arguments>"
    QByteArray err;
};

// Runs `prerm remove` with or without systemd's runtime folder.
Outcome runPrerm(bool systemd) {
    QTemporaryDir dir;
    const QString log = dir.path() + "/calls";
    const QString bin = dir.path() + "/bin";
    const QString recorder =
        "#!/bin/sh\necho \"$(basename \"$0\") $(id -u) $*\" >>" + log + "\nexit 0\n";
    QDir().mkpath(bin);
    for (const char* tool : {"deb-systemd-invoke", "systemctl", "runuser", "getent"}) {
        const QString path = bin + "/" + tool;
        torvalen::test::writeFile(path, recorder.toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Inside the namespace: the package's programs folder holds a recording agent, and
    // /run/systemd/system exists only when systemd is to be running.
    const QString inside =
        "set -e\n"
        "mount -t tmpfs tmpfs /usr/libexec\n"
        "mkdir -p /usr/libexec/torvalen\n"
        "cp \"$1/deb-systemd-invoke\" /usr/libexec/torvalen/torvalen-agent\n"
        "mount -t tmpfs tmpfs /run\n" +
        QString(systemd ? "mkdir -p /run/systemd/system\n" : "") +
        "PATH=\"$1:$PATH\" sh \"$2\" remove\n";
    QProcess p;
    p.start("unshare", {"--mount", "--propagation", "private", "--", "sh", "-c", inside, "sh", bin,
                        QStringLiteral(TORVALEN_TESTS_DIR "/../packaging/prerm")});
    Outcome o;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(2000);
        return o;
    }
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.err = p.readAllStandardError();
    o.calls = torvalen::test::readFile(log);
    return o;
}

}  // namespace

TEST(MaintainerScripts, PrermStopsTheUnitAndNeverRunsTheAgentAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (QStandardPaths::findExecutable("unshare").isEmpty()) GTEST_SKIP() << "no unshare";
    // With systemd: the unit is stopped through deb-systemd-invoke, nothing else runs.
    const Outcome withSystemd = runPrerm(true);
    ASSERT_EQ(withSystemd.exitCode, 0) << withSystemd.err.toStdString();
    EXPECT_EQ(withSystemd.calls, "deb-systemd-invoke 0 stop zelkovar.service\n")
        << withSystemd.calls.toStdString();
    // Without systemd: the agent's own service layer stops it, as the user torvalen.
    const Outcome without = runPrerm(false);
    ASSERT_EQ(without.exitCode, 0) << without.err.toStdString();
    EXPECT_EQ(without.calls,
              "getent 0 passwd torvalen\n"
              "runuser 0 -u torvalen -- /usr/libexec/torvalen/torvalen-agent --remove\n")
        << without.calls.toStdString();
}
