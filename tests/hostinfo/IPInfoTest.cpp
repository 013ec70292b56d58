/*
 * Tests how IPInfo finds the machine's local domain and how it cleans host names. A fixture over a
 * hive file sets registry values under two TCP/IP keys. It checks the order in which those values
 * are tried, the removal of trailing dots and unusable characters, and the default localdomain
 * when nothing usable is left. A further test goes through the agent's own registry, which takes
 * the domain from a resolv.conf written in the test folder. A last test checks that CleanHostName
 * keeps only ASCII letters, digits and dots.
 */
#include "hostinfo/IPInfo.h"

#include <gtest/gtest.h>

#include "core/Registry.h"
#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using torvalen::hostinfo::IPInfo;

namespace {

// The lookup tries Domain and then DhcpDomain under kParams, and after those Domain and then
// DhcpDomain under kMstcp, as the first test shows by filling them from last to first.
const QString kParams = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");
const QString kMstcp = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP");

// The lookup order over a plain hive, where every value can be set.
class IPInfoLookupTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the test environment and the file store exist
    // before the hive and registry that use them.
    IPInfoLookupTest() : hive(files, t.path("hklm.reg")), registry(hive) {}
    void set(const QString& key, const char* name, const char* value) {
        registry.RegistryStoreValue(platform::kHkeyLocalMachine, key, QLatin1String(name),
                                    QString::fromUtf8(value), platform::kRegSz);
    }
    // Each lookup builds a fresh IPInfo, because one instance loads only once.
    QString lookup() {
        IPInfo info(registry);
        info.LoadHostInfo();
        return info.LocalDomain();
    }

    test::TestEnv t;
    platform::PosixFileStore files;
    platform::HiveFile hive;
    core::Registry registry;
};

TEST_F(IPInfoLookupTest, TakesTheFirstValueFoundInOrderElseTheDefault) {
    // With no value set anywhere, the default localdomain is returned.
    EXPECT_EQ(lookup(), "localdomain");
    set(kMstcp, "DhcpDomain", "four.example");
    EXPECT_EQ(lookup(), "four.example");
    set(kMstcp, "Domain", "three.example");
    EXPECT_EQ(lookup(), "three.example");
    set(kParams, "DhcpDomain", "dhcp-assigned.example");
    // The hyphen is dropped as an unusable character, which is why the expected domain reads
    // dhcpassigned.
    EXPECT_EQ(lookup(), "dhcpassigned.example");
    set(kParams, "Domain", "   ");
    // A value of only unusable characters ends the search; the default stands in for it.
    EXPECT_EQ(lookup(), "localdomain");
}

TEST_F(IPInfoLookupTest, TrailingDotsGoAndNothingLeftGivesTheDefault) {
    struct {
        const char* value;
        const char* domain;
    } cases[] = {
        {"corp.example.", "corp.example"},
        {"corp.example..", "corp.example"},
        {".", "localdomain"},
        {"..", "localdomain"},
        {" . ", "localdomain"},
        {"--", "localdomain"},
        {"corp.example", "corp.example"},
    };
    for (const auto& c : cases) {
        set(kParams, "Domain", c.value);
        EXPECT_EQ(lookup(), c.domain) << c.value;
    }
}

TEST_F(IPInfoLookupTest, LooksUpOncePerProcess) {
    IPInfo info(registry);
    // Before LoadHostInfo runs, the domain is empty and not the default.
    EXPECT_EQ(info.LocalDomain(), "");
    set(kParams, "Domain", "first.example");
    info.LoadHostInfo();
    set(kParams, "Domain", "second.example");
    info.LoadHostInfo();
    // The second load changes nothing, so the first value read stays.
    EXPECT_EQ(info.LocalDomain(), "first.example");
}

TEST(IPInfo, ReadsTheMachineDomainThroughTheAgentsRegistry) {
    struct {
        const char* resolvConf;
        const char* domain;
    } cases[] = {
        {"search corp_west.example\n", "corpwest.example"},
        {"domain corp.example.\n", "corp.example"},
        {"nameserver 127.0.0.53\nsearch .\n", "localdomain"},  // as systemd-resolved writes it
    };
    for (const auto& c : cases) {
        test::TestEnv t;
        // This registry is the environment's, so the domain comes from the resolv.conf written in
        // the test folder.
        core::Registry registry(t.env().registry());
        test::writeFile(t.path("resolv.conf"), c.resolvConf);
        IPInfo info(registry);
        info.LoadHostInfo();
        EXPECT_EQ(info.LocalDomain(), c.domain) << c.resolvConf;
    }
}

TEST(IPInfo, CleanHostNameKeepsAsciiLettersDigitsAndDots) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Corp.Example.ORG", "Corp.Example.ORG"},
        {" a-b_c\td\x01.e ", "abcd.e"},
        {"m\xc3\xbcnchen.example", "mnchen.example"},
        {"", ""},
    };
    // Characters outside ASCII are dropped instead of being replaced: the two UTF-8 bytes of one
    // letter vanish, which leaves mnchen.
    for (const auto& c : cases)
        EXPECT_EQ(IPInfo::CleanHostName(QString::fromUtf8(c.in)), c.out) << c.in;
}

}  // namespace
