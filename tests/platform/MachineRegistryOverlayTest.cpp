/*
 * Tests an overlay placed in front of the machine hive that presents a Domain value under the
 * Tcpip Parameters key, taken from a fully qualified host name supplied by a callback or else from
 * a resolver configuration file, and passes every other key through to the hive. The host name and
 * the file are read again at each query, so changing the fixture's fqdn or rewriting resolv.conf
 * changes the next answer. The Parameters key itself cannot be created, changed or deleted. A
 * final test runs a helper in its own namespaces to bound an unanswered lookup by kLookupTimeoutMs
 * while the event loop keeps running.
 */
#include "platform/MachineRegistryOverlay.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

const QString kParams = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");

class MachineRegistryOverlayTest : public ::testing::Test {
protected:
    // The callback captures this and reads fqdn at call time, so tests can set the host name after
    // construction; while fqdn is empty the domain comes from resolv.conf.
    MachineRegistryOverlayTest()
        : hive(files, t.path("hklm.reg")),
          overlay(hive, {[this] { return fqdn; }, t.path("resolv.conf")}) {}

    QString domain() {
        RegistryValue v;
        if (overlay.queryValue(kHkeyLocalMachine, kParams, QStringLiteral("Domain"), &v) != kRegOk)
            return QStringLiteral("<none>");
        EXPECT_EQ(v.type, kRegSz);
        return QString::fromUtf8(v.data);
    }

    test::TestEnv t;
    PosixFileStore files;
    HiveFile hive;
    QString fqdn;
    MachineRegistryOverlay overlay;
};

TEST_F(MachineRegistryOverlayTest, DomainComesFromTheHostNameThenTheResolverConfiguration) {
    // With no host name and no resolver file there is no Domain value.
    EXPECT_EQ(domain(), "<none>");
    test::writeFile(t.path("resolv.conf"),
                    "# generated\nnameserver 127.0.0.53\nsearch lab.example other.example\n");
    // With only a search line, its first entry is used.
    EXPECT_EQ(domain(), "lab.example");
    test::writeFile(t.path("resolv.conf"), "search lab.example\n; note\ndomain corp.example\n");
    // A domain line wins over an earlier search line.
    EXPECT_EQ(domain(), "corp.example");
    fqdn = QStringLiteral("agent7.site.corp.example.");
    // A host name wins over the file: the trailing dot is dropped and the first label removed, so
    // agent7.site.corp.example. gives site.corp.example.
    EXPECT_EQ(domain(), "site.corp.example");
    // Case does not matter in the key path; no other value is presented.
    RegistryValue v;
    // Both the key path and the value name match without regard to case.
    EXPECT_EQ(
        overlay.queryValue(kHkeyLocalMachine, kParams.toUpper(), QStringLiteral("domain"), &v),
        kRegOk);
    EXPECT_EQ(overlay.queryValue(kHkeyLocalMachine, kParams, QStringLiteral("DhcpDomain"), &v),
              kRegNotFound);
    EXPECT_EQ(overlay.openKey(kHkeyLocalMachine, kParams), kRegOk);
    // Only the Parameters key itself is presented; its subkeys are not.
    EXPECT_EQ(overlay.openKey(kHkeyLocalMachine, kParams + QStringLiteral("\\Interfaces")),
              kRegNotFound);
}

TEST_F(MachineRegistryOverlayTest, TheParametersKeyIsReadOnlyAndEverythingElsePassesThrough) {
    const RegistryValue v{kRegSz, "x.example"};
    EXPECT_EQ(overlay.createKey(kHkeyLocalMachine, kParams), kRegAccessDenied);
    EXPECT_EQ(overlay.setValue(kHkeyLocalMachine, kParams, QStringLiteral("Domain"), v),
              kRegAccessDenied);
    EXPECT_EQ(overlay.deleteKey(kHkeyLocalMachine, kParams), kRegAccessDenied);
    // The refused writes leave the hive file empty.
    EXPECT_TRUE(test::readFile(t.path("hklm.reg")).isEmpty());

    const QString other = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP");
    EXPECT_EQ(overlay.createKey(kHkeyLocalMachine, other), kRegOk);
    EXPECT_EQ(overlay.setValue(kHkeyLocalMachine, other, QStringLiteral("Domain"), v), kRegOk);
    RegistryValue back;
    EXPECT_EQ(hive.queryValue(kHkeyLocalMachine, other, QStringLiteral("Domain"), &back), kRegOk);
    EXPECT_EQ(back.data, "x.example");
    // Other keys reach the hive, and listing Services shows only what the hive holds, not the
    // presented Tcpip key.
    EXPECT_EQ(
        overlay.subKeys(kHkeyLocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\Services")),
        QStringList{QStringLiteral("VxD")});
}

TEST(MachineRegistryOverlay, ParsesHostNamesAndResolverConfiguration) {
    // A single-label host name has no domain.
    EXPECT_EQ(MachineRegistryOverlay::domainOfHostName(QStringLiteral("host")), "");
    EXPECT_EQ(MachineRegistryOverlay::domainOfHostName(QStringLiteral("host.example.org")),
              "example.org");
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf("  domain\tcorp.example  \n"),
              "corp.example");
    // A commented-out domain line and an empty search line yield nothing.
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf("#domain x.example\nsearch\n"), "");
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf(""), "");
}

TEST(LinuxEnvRegistry, PresentsTheMachineParametersInFrontOfTheHive) {
    test::TestEnv t;
    // The test environment's registry reads this resolv.conf through the overlay.
    test::writeFile(t.path("resolv.conf"), "domain branch.example\n");
    RegistryValue v;
    ASSERT_EQ(
        t.env().registry().queryValue(kHkeyLocalMachine, kParams, QStringLiteral("Domain"), &v),
        kRegOk);
    EXPECT_EQ(v.data, "branch.example");
}

// The host name is not in the hosts file and the resolver never answers: reading the domain
// waits for the resolver only up to the lookup time-out, and the event loop goes on meanwhile.
TEST(MachineRegistryOverlay, AResolverThatNeverAnswersHoldsNothingUp) {
    test::DeadResolver resolver;
    ASSERT_FALSE(resolver.address().isEmpty());
    QTemporaryDir dir;
    const QString hosts = dir.path() + "/hosts";
    const QString resolv = dir.path() + "/resolv.conf";
    test::writeFile(hosts, "127.0.0.1 localhost\n::1 localhost\n");
    test::writeFile(resolv, "nameserver " + resolver.address().toUtf8() + "\nsearch corp.test\n");
    QProcess p;
    // unshare gives the shell its own mount and host-name namespaces, so the host name and the
    // bind mounts over /etc/hosts and /etc/resolv.conf reach only the helper; the host name is
    // absent from the hosts file, so the lookup goes to the silent resolver.
    p.start("unshare", {"-m", "-u", "sh", "-c",
                        "hostname torvalen-lookup && mount --bind \"$1\" /etc/hosts && "
                        "mount --bind \"$2\" /etc/resolv.conf && exec \"$3\" domain-lookup \"$4\"",
                        "sh", hosts, resolv, TORVALEN_TEST_TOOL, dir.path()});
    ASSERT_TRUE(p.waitForFinished(60000));
    // The helper prints three fields: the elapsed milliseconds, a tick count and the domain it
    // found.
    const QList<QByteArray> out = p.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(out.size(), 3) << p.readAllStandardError().toStdString();
    const qint64 elapsed = out[0].toLongLong();
    // The lookup must last about the time-out: no less than 100 ms short of it and less than 2000
    // ms beyond it.
    EXPECT_GE(elapsed, MachineRegistryOverlay::kLookupTimeoutMs - 100);
    EXPECT_LT(elapsed, MachineRegistryOverlay::kLookupTimeoutMs + 2000);
    // Integer division: with an elapsed time of 3000 ms the helper must report at least 3000 / 50
    // / 3 = 20 ticks.
    EXPECT_GE(out[1].toInt(), elapsed / 50 / 3);  // the timer kept ticking
    // Once the lookup gives up, the domain still comes from the search line of the bound
    // resolv.conf.
    EXPECT_EQ(out[2], "corp.test");               // from resolv.conf
}

}  // namespace
