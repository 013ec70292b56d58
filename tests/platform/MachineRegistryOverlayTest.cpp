#include "platform/MachineRegistryOverlay.h"

#include <gtest/gtest.h>

#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

const QString kParams = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");

class MachineRegistryOverlayTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(domain(), "<none>");
    test::writeFile(t.path("resolv.conf"),
                    "# generated\nnameserver 127.0.0.53\nsearch lab.example other.example\n");
    EXPECT_EQ(domain(), "lab.example");
    test::writeFile(t.path("resolv.conf"), "search lab.example\n; note\ndomain corp.example\n");
    EXPECT_EQ(domain(), "corp.example");
    fqdn = QStringLiteral("agent7.site.corp.example.");
    EXPECT_EQ(domain(), "site.corp.example");
    // Case does not matter in the key path; no other value is presented.
    RegistryValue v;
    EXPECT_EQ(
        overlay.queryValue(kHkeyLocalMachine, kParams.toUpper(), QStringLiteral("domain"), &v),
        kRegOk);
    EXPECT_EQ(overlay.queryValue(kHkeyLocalMachine, kParams, QStringLiteral("DhcpDomain"), &v),
              kRegNotFound);
    EXPECT_EQ(overlay.openKey(kHkeyLocalMachine, kParams), kRegOk);
    EXPECT_EQ(overlay.openKey(kHkeyLocalMachine, kParams + QStringLiteral("\\Interfaces")),
              kRegNotFound);
}

TEST_F(MachineRegistryOverlayTest, TheParametersKeyIsReadOnlyAndEverythingElsePassesThrough) {
    const RegistryValue v{kRegSz, "x.example"};
    EXPECT_EQ(overlay.createKey(kHkeyLocalMachine, kParams), kRegAccessDenied);
    EXPECT_EQ(overlay.setValue(kHkeyLocalMachine, kParams, QStringLiteral("Domain"), v),
              kRegAccessDenied);
    EXPECT_EQ(overlay.deleteKey(kHkeyLocalMachine, kParams), kRegAccessDenied);
    EXPECT_TRUE(test::readFile(t.path("hklm.reg")).isEmpty());

    const QString other = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP");
    EXPECT_EQ(overlay.createKey(kHkeyLocalMachine, other), kRegOk);
    EXPECT_EQ(overlay.setValue(kHkeyLocalMachine, other, QStringLiteral("Domain"), v), kRegOk);
    RegistryValue back;
    EXPECT_EQ(hive.queryValue(kHkeyLocalMachine, other, QStringLiteral("Domain"), &back), kRegOk);
    EXPECT_EQ(back.data, "x.example");
    EXPECT_EQ(
        overlay.subKeys(kHkeyLocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\Services")),
        QStringList{QStringLiteral("VxD")});
}

TEST(MachineRegistryOverlay, ParsesHostNamesAndResolverConfiguration) {
    EXPECT_EQ(MachineRegistryOverlay::domainOfHostName(QStringLiteral("host")), "");
    EXPECT_EQ(MachineRegistryOverlay::domainOfHostName(QStringLiteral("host.example.org")),
              "example.org");
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf("  domain\tcorp.example  \n"),
              "corp.example");
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf("#domain x.example\nsearch\n"), "");
    EXPECT_EQ(MachineRegistryOverlay::domainFromResolvConf(""), "");
}

TEST(LinuxEnvRegistry, PresentsTheMachineParametersInFrontOfTheHive) {
    test::TestEnv t;
    test::writeFile(t.path("resolv.conf"), "domain branch.example\n");
    RegistryValue v;
    ASSERT_EQ(
        t.env().registry().queryValue(kHkeyLocalMachine, kParams, QStringLiteral("Domain"), &v),
        kRegOk);
    EXPECT_EQ(v.data, "branch.example");
}

}  // namespace
