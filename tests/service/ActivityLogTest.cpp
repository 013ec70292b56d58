/*
 * Drives ActivityLog as the context's status log. Each ctx.LogStatus line goes to the test event
 * log with a type and id chosen from its words, and to the setup window's status box only while
 * the process is interactive. The event source is registered in the test registry on the first
 * line and not again in the same process. SystemErrorText formats a system error code as decimal,
 * hex and message.
 */
#include "service/ActivityLog.h"

#include <gtest/gtest.h>

#include "core/AgentContext.h"
#include "support/TestSupport.h"

using namespace torvalen;
using platform::EventType;
using service::ActivityLog;

namespace {

class ActivityLogTest : public ::testing::Test {
protected:
    // The log is installed as statusLog after construction, so every ctx.LogStatus below passes
    // through it.
    ActivityLogTest() : ctx(t.env()), log(ctx) { ctx.statusLog = &log; }
    QVariant sourceValue(const QString& name) {
        return ctx.registry.RegistryFetchValue(platform::kHkeyLocalMachine,
                                               ActivityLog::eventSourceKey(), name);
    }

    test::TestEnv t;
    core::AgentContext ctx;
    ActivityLog log;
};

// Matching ignores case and word boundaries ("terror", "forewarnings"), and an error word wins
// over a warning word. The ids are 1, 2 and 3 for information, error and warning.
TEST_F(ActivityLogTest, TheWordsOfTheTextChooseTypeAndId) {
    struct {
        const char* text;
        EventType type;
        int id;
    } cases[] = {
        {"ERROR start[5] Access denied", EventType::Error, 2},
        {"Service Paused", EventType::Information, 1},
        {"SMTP: a WaRnInG from the relay", EventType::Warning, 3},
        {"warning: this error wins", EventType::Error, 2},
        {"no errors found", EventType::Error, 2},
        {"terror", EventType::Error, 2},
        {"forewarnings", EventType::Warning, 3},
        {"", EventType::Information, 1},
    };
    for (const auto& c : cases)
        ctx.LogStatus(c.text);
    ASSERT_EQ(t.events.entries.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        const auto& e = t.events.entries[static_cast<qsizetype>(i)];
        EXPECT_EQ(e.source, "zelkovar");
        EXPECT_EQ(e.type, cases[i].type);
        EXPECT_EQ(e.id, cases[i].id);
        EXPECT_EQ(e.text, cases[i].text);
    }
}

TEST_F(ActivityLogTest, StatusBoxGrowsOnlyWhileInteractive) {
    ctx.setup.ensureCreated();  // the setup window's load step makes the process interactive
    ASSERT_TRUE(ctx.IsInteractive);
    ctx.LogStatus("A");
    ctx.LogStatus("B");
    ctx.LogStatus("");
    // Every line ends in CRLF, the empty one too.
    EXPECT_EQ(ctx.setup.lblStatus(), "A\r\nB\r\n\r\n");
    ctx.IsInteractive = false;
    ctx.LogStatus("C");
    EXPECT_EQ(ctx.setup.lblStatus(), "A\r\nB\r\n\r\n");
    EXPECT_EQ(t.events.entries.size(), 4);  // the event log gets every line in both modes
}

TEST_F(ActivityLogTest, EventSourceIsRegisteredOncePerProcess) {
    EXPECT_FALSE(sourceValue("TypesSupported").isValid());
    ctx.LogStatus("first");
    EXPECT_TRUE(log.EventSourceReady());
    EXPECT_EQ(sourceValue("TypesSupported"), QVariant(7));
    EXPECT_EQ(sourceValue("EventMessageFile").toString(), t.path("evmsg.dll"));
    // The key is removed after the first registration. The second line still writes its entry but
    // does not register again.
    ctx.registry.backend().deleteKey(platform::kHkeyLocalMachine, ActivityLog::eventSourceKey());
    ctx.LogStatus("second");
    EXPECT_FALSE(sourceValue("TypesSupported").isValid());
    EXPECT_EQ(t.events.entries.size(), 2);
}

TEST(SystemErrorTextTest, CodeHexAndMessage) {
    EXPECT_EQ(ActivityLog::SystemErrorText(1056),
              "1056\t&H420\tThe service has already been started.");
    EXPECT_EQ(ActivityLog::SystemErrorText(1060),
              "1060\t&H424\tNo service of this name is installed.");
    EXPECT_EQ(ActivityLog::SystemErrorText(123456), "123456\t&H1E240\t(No such error)");
    // Negative codes show as 32-bit two's complement: -5 gives FFFFFFFB, while 1056 gives 420 and
    // 123456 gives 1E240.
    EXPECT_EQ(ActivityLog::SystemErrorText(-5), "-5\t&HFFFFFFFB\t(No such error)");
    // Every code the service layer produces has a message of its own.
    for (int code :
         {2, 5, 6, 29, 87, 112, 123, 193, 1052, 1053, 1056, 1058, 1060, 1061, 1062, 1063, 1073}) {
        EXPECT_FALSE(ActivityLog::SystemErrorText(code).endsWith("(No such error)")) << code;
    }
}

}  // namespace
