/*
 * Tests ServiceMain, which turns service requests into calls on the fake manager and reads service
 * data from the registry in AgentContext. The fixture wires ctx, the ActivityLog and the fake
 * manager into svc, and points ctx.statusLog at the log. setRaw writes a typed value in the local
 * machine hive through the registry backend. The cases cover key path joining, reading each value
 * type into a QVariant, the ImagePath check for installation, how failures in start, stop, pause
 * and continue are reported, and how manager states map to ServiceState's result.
 */
#include "service/ServiceMain.h"

#include <gtest/gtest.h>

#include "FakeServiceManager.h"
#include "core/AgentContext.h"
#include "service/ActivityLog.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;
using service::ServiceMain;

namespace {

// Each service is a subkey of this key, named after the service.
const QString kServices = QStringLiteral("SYSTEM\\CurrentControlSet\\Services");

class ServiceMainTest : public ::testing::Test {
protected:
    ServiceMainTest() : ctx(t.env()), log(ctx), svc(ctx, manager, log) { ctx.statusLog = &log; }
    void setRaw(const QString& key, const QString& name, quint32 type, const QByteArray& data) {
        // The key is created before the value is written, so tests need no separate key setup.
        ctx.registry.backend().createKey(kHkeyLocalMachine, key);
        ctx.registry.backend().setValue(kHkeyLocalMachine, key, name, {type, data});
    }

    test::TestEnv t;
    core::AgentContext ctx;
    service::ActivityLog log;
    test::FakeServiceManager manager;
    ServiceMain svc;
};

TEST(JoinKeyPathTest, JoinsCollapsesAndTurnsSlashes) {
    // Empty parts are skipped and runs of backslashes collapse to one. Forward slashes become
    // backslashes only after collapsing, so "a/" joined with "/b" gives "a/\/b" and then a\\\b,
    // with three backslashes.
    struct {
        const char *p1, *p2, *p3, *p4, *expected;
    } cases[] = {
        {"SYSTEM\\CurrentControlSet\\Services", "zelkovar", "", "",
         "SYSTEM\\CurrentControlSet\\Services\\zelkovar"},
        {"", "a", "", "b", "a\\b"},
        {"", "", "", "", ""},
        {"a\\", "\\b", "c", "", "a\\b\\c"},
        {"a\\\\\\\\b", "", "", "", "a\\b"},
        {"SOFTWARE/Halvor", "Torvalen/3", "", "", "SOFTWARE\\Halvor\\Torvalen\\3"},
        {"a/", "/b", "", "", "a\\\\\\b"},  // slashes turn into backslashes after collapsing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceMain::JoinKeyPath(c.p1, c.p2, c.p3, c.p4), c.expected)
            << c.p1 << "|" << c.p2 << "|" << c.p3 << "|" << c.p4;
    }
}

TEST_F(ServiceMainTest, ReadAnyValueOfEveryType) {
    const QString key = QStringLiteral("SOFTWARE\\Test");
    // The stored string ends in a NUL, which the read drops: "text".
    setRaw(key, "sz", kRegSz, QByteArray("text\0", 5));
    setRaw(key, "expand", kRegExpandSz, "%HOME%");
    // The four bytes are read low byte first: 2a 00 00 00 gives 42.
    setRaw(key, "dword", kRegDword, QByteArray("\x2a\x00\x00\x00", 4));
    setRaw(key, "big", 5, QByteArray("\x00\x00\x00\x01", 4));
    // Binary data comes back as uppercase hex pairs separated by spaces.
    setRaw(key, "bin", kRegBinary, QByteArray("\x0a\xff\x00", 3));
    // Type 7 is not read: the result is -1 and the value stays empty, but the type is still
    // reported.
    setRaw(key, "multi", 7, QByteArray("a\0b\0\0", 5));
    const core::RegKey open{kHkeyLocalMachine, key};
    struct {
        const char* name;
        qint32 result;
        quint32 type;
        QVariant value;
    } cases[] = {
        {"sz", 0, kRegSz, QString("text")},
        {"expand", 0, kRegExpandSz, QString("%HOME%")},
        {"dword", 0, kRegDword, 42},
        {"big", 0, 5, 0x01000000},
        {"bin", 0, kRegBinary, QString("0A FF 00")},
        {"multi", -1, 7, QString()},
        {"missing", kRegNotFound, 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariant v;
        quint32 type = 0;
        EXPECT_EQ(svc.ReadAnyValue(&open, c.name, &v, &type), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(v, c.value);
    }
    QVariant v;
    quint32 type = 0;
    EXPECT_EQ(svc.ReadAnyValue(nullptr, "sz", &v, &type), 6);  // a key that is not open
}

TEST_F(ServiceMainTest, InstalledTestReadsTheImagePath) {
    EXPECT_FALSE(svc.ServiceInstalled("zelkovar"));
    // When the value is absent, the call returns the given default rather than failing.
    EXPECT_EQ(svc.RegistryValueOrDefault(kHkeyLocalMachine, kServices, "zelkovar", "", "ImagePath",
                                         "Nothing"),
              QVariant("Nothing"));
    setRaw(kServices + "\\zelkovar", "Description", kRegSz, "x");
    EXPECT_FALSE(svc.ServiceInstalled("zelkovar"));  // the key alone is not an installation
    // An empty ImagePath still counts as not installed. Only a non-empty one does.
    setRaw(kServices + "\\zelkovar", "ImagePath", kRegSz, "");
    EXPECT_FALSE(svc.ServiceInstalled("zelkovar"));
    setRaw(kServices + "\\zelkovar", "ImagePath", kRegSz, "/opt/t/torvalen --service");
    EXPECT_TRUE(svc.ServiceInstalled("zelkovar"));
    EXPECT_TRUE(svc.ServiceInstalled("ZELKOVAR"));  // key names compare without case
    EXPECT_FALSE(svc.ServiceInstalled("other"));
}

TEST_F(ServiceMainTest, OperationsReportAsDesigned) {
    // Start: a refusal is logged as the system's error text, with no prefix.
    manager.startResult = 1056;
    // A refused start logs the code in decimal, then in hex after &H (1056 is &H420), then the
    // system text, as an Information entry.
    EXPECT_FALSE(svc.ServiceStart("zelkovar"));
    ASSERT_EQ(t.events.entries.size(), 1);
    EXPECT_EQ(t.events.entries[0].text, "1056\t&H420\tThe service has already been started.");
    EXPECT_EQ(t.events.entries[0].type, EventType::Information);
    manager.startResult = 0;
    EXPECT_TRUE(svc.ServiceStart("zelkovar"));

    // Stop, pause and continue: refusals are silent.
    manager.controlResult = 1062;
    EXPECT_FALSE(svc.ServiceStop("zelkovar"));
    EXPECT_FALSE(svc.ServicePause("zelkovar"));
    EXPECT_FALSE(svc.ServiceContinue("zelkovar"));
    manager.controlResult = 0;
    EXPECT_TRUE(svc.ServiceStop("zelkovar"));
    EXPECT_TRUE(svc.ServicePause("zelkovar"));
    EXPECT_TRUE(svc.ServiceContinue("zelkovar"));
    EXPECT_EQ(manager.calls.mid(2),
              QStringList({"control zelkovar 1", "control zelkovar 2", "control zelkovar 3",
                           "control zelkovar 1", "control zelkovar 2", "control zelkovar 3"}));
    // Still one entry, so refused controls write nothing to the log.
    EXPECT_EQ(t.events.entries.size(), 1);

    // A manager that cannot be opened: pause and continue raise to the caller.
    manager.openResult = 5;
    manager.calls.clear();
    service::RaisedError raised;
    EXPECT_FALSE(svc.ServicePause("zelkovar", &raised));
    EXPECT_EQ(raised.number, 0x80040005LL);
    EXPECT_EQ(raised.source, "Torvalen");
    EXPECT_FALSE(svc.ServiceStart("zelkovar"));
    EXPECT_EQ(t.events.entries.last().text.left(7), "5\t&H5\tA");
    EXPECT_TRUE(manager.calls.isEmpty());
    EXPECT_EQ(svc.ServiceState("zelkovar"), 0);
}

TEST_F(ServiceMainTest, StateIsTheManagersCodeOrZero) {
    struct {
        qint32 result;
        int state;
        qint16 expected;
    } cases[] = {{0, 1, 1}, {0, 2, 2}, {0, 4, 4}, {0, 7, 7}, {0, 8, 0}, {0, 0, 0}, {1060, 1, 0}};
    for (const auto& c : cases) {
        manager.stateResult = c.result;
        manager.stateValue = c.state;
        EXPECT_EQ(svc.ServiceState("zelkovar"), c.expected) << c.result << " " << c.state;
    }
    manager.calls.clear();
    // The name is trimmed before it reaches the manager.
    svc.ServiceState("  zelkovar ");
    EXPECT_EQ(manager.calls, QStringList({"state zelkovar"}));
}

}  // namespace
