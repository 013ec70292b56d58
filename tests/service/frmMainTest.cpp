/*
 * Tests frmMain's startup decision, its service event handlers and its service installation
 * against a FakeServiceManager, a test environment and a real AgentContext. The fixture builds the
 * context, activity log, ServiceMain, NTService and form in declaration order, because each member
 * is passed the earlier ones. It then points the context's status log and service control at them
 * and replaces the setup window with a flag. Each test drives the form through its public handlers
 * and checks what the manager recorded, the logged events, the registry and the control's
 * properties.
 */
#include "service/frmMain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <stdexcept>

#include "FakeServiceManager.h"
#include "core/AgentContext.h"
#include "service/ActivityLog.h"
#include "service/NTService.h"
#include "service/ServiceMain.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;
using service::frmMain;

namespace {

// Records the order in which the form starts the web and net servers, and always reports a fixed
// local address.
class FakeServers : public core::StatusServersLink {
public:
    QStringList calls;
    void WebInit() override { calls << "WebInit"; }
    void NetInit() override { calls << "NetInit"; }
    QString webLocalIP() override { return "127.0.0.1"; }
};

// Throws on its first line, as a failing step of a handler would.
class ThrowOnceLog : public core::StatusLog {
public:
    QStringList lines;
    void LogStatus(const QString& text) override {
        // Only the first call throws; a test resets thrown so that the next handler's first line
        // fails again, and every later line is kept.
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("disk on fire");
        }
        lines << text;
    }
    bool thrown = false;
};

class frmMainTest : public ::testing::Test {
protected:
    frmMainTest()
        : ctx(t.env()),
          log(ctx),
          ops(ctx, manager, log),
          Service(manager, ops, "/opt/t/torvalen"),
          form(ctx, Service, ops, manager) {
        ctx.statusLog = &log;
        ctx.serviceControl = &Service;
        // Form_Load shows the setup window through this callback, so the flag tells whether the
        // form chose the setup path.
        form.setShowSetupWindow([this] { setupShown = true; });
    }
    // Marks the service as installed by writing only its ImagePath under the services key.
    void install() {
        ctx.registry.RegistryStoreValue(kHkeyLocalMachine,
                                        "SYSTEM\\CurrentControlSet\\Services\\zelkovar",
                                        "ImagePath", "/opt/t/torvalen --service", kRegSz);
    }
    // Texts of the events logged to the test environment, in order, so a whole run can be compared
    // at once.
    QStringList texts() const {
        QStringList out;
        for (const auto& e : t.events.entries)
            out << e.text;
        return out;
    }

    // Members are built in declaration order, not initializer order, so manager must come before
    // ops and Service, and form must come last.
    test::TestEnv t;
    core::AgentContext ctx;
    service::ActivityLog log;
    test::FakeServiceManager manager;
    service::ServiceMain ops;
    service::NTService Service;
    frmMain form;
    bool setupShown = false;
};

// Runs Form_Load once per case on a fresh form and expects exactly one outcome: the setup window
// with interactive mode, an ended program with exit code 0, or a connect call for a service
// process.
TEST_F(frmMainTest, StartupDecision) {
    enum Outcome { Setup, Ended, Connect };
    struct {
        const char* what;
        bool installed;
        int state;
        bool other;
        bool serviceProcess;
        Outcome outcome;
    } cases[] = {
        {"not installed, alone", false, 0, false, false, Setup},
        {"not installed, another instance", false, 0, true, false, Ended},
        {"stopped, alone", true, 1, false, false, Setup},
        {"stopped, another instance", true, 1, true, false, Ended},
        {"running, another instance (the service)", true, 4, true, false, Setup},
        // The service of another user, whose process this one may not look at.
        {"running, alone", true, 4, false, false, Setup},
        {"start pending", true, 2, true, false, Setup},
        {"paused", true, 7, false, false, Setup},
        {"state unknown", true, 0, false, false, Setup},
        {"service process, not installed", false, 0, true, true, Connect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deleting the whole services key makes every case start uninstalled; install() adds the
        // key back only where the case needs it.
        ctx.registry.backend().deleteKey(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
        if (c.installed) install();
        manager.stateValue = c.state;
        manager.otherInstance = c.other;
        manager.connectResult = 1063;
        manager.calls.clear();
        // Only the last case runs as the service process, and it must connect even though it is
        // not installed and another instance exists.
        Service.setServiceProcess(c.serviceProcess);
        // A new form per case, so ended(), exitCode() and the interactive flag of one case cannot
        // carry into the next.
        frmMain f(ctx, Service, ops, manager);
        bool shown = false;
        f.setShowSetupWindow([&] { shown = true; });
        f.Form_Load();
        EXPECT_EQ(shown, c.outcome == Setup);
        EXPECT_EQ(f.isInteractive(), c.outcome == Setup);
        EXPECT_EQ(f.ended(), c.outcome == Ended);
        // filter matches any recorded call that contains "connect".
        EXPECT_EQ(!manager.calls.filter("connect").isEmpty(), c.outcome == Connect);
        if (c.outcome == Ended) {
            EXPECT_EQ(f.exitCode(), 0);
        }
    }
    // ConfigLoad has set the control's names.
    EXPECT_EQ(Service.property(9).toString(), "zelkovar");
    EXPECT_EQ(Service.property(5).toString(), "Halvor Torvalen");
}

// This form gets no setup window callback, so a user start cannot show setup and must end with a
// nonzero code; the message it gives quotes the program path with --service.
TEST_F(frmMainTest, WithoutTheSetupWindowAUserStartEndsWithACode) {
    frmMain f(ctx, Service, ops, manager);
    f.Form_Load();
    EXPECT_TRUE(f.ended());
    EXPECT_NE(f.exitCode(), 0);
    EXPECT_TRUE(
        frmMain::setupWindowUnavailableText("/x/torvalen").contains("\"/x/torvalen --service\""));
}

// Service_Start must report success, leave interactive mode and arm Timer1 for 2000 ms; the
// servers start only from that timer, WebInit before NetInit, and the timer does not stay active.
TEST_F(frmMainTest, ServiceEventsLogAndStartTheServersTwoSecondsLater) {
    FakeServers servers;
    ctx.statusServers = &servers;
    ctx.config.ConfigLoad();
    ctx.config.WebPort = 8080;
    ctx.config.NetPort = 8111;
    // The context starts interactive, so the check after Service_Start shows that the start event
    // cleared it.
    ASSERT_TRUE(ctx.IsInteractive);

    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    form.Service_Start(ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(ctx.IsInteractive);
    EXPECT_EQ(form.Timer1.interval(), 2000);
    EXPECT_TRUE(form.Timer1.isActive());
    // Pumps the event loop in 10 ms steps for up to about four seconds until the timer has started
    // the servers; the 1900 ms bound leaves room below the 2000 ms interval.
    for (int i = 0; i < 400 && servers.calls.isEmpty(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_EQ(servers.calls, QStringList({"WebInit", "NetInit"}));
    EXPECT_FALSE(form.Timer1.isActive());

    ok = false;
    form.Service_Pause(ok);
    EXPECT_TRUE(ok);
    ok = false;
    form.Service_Continue(ok);
    EXPECT_TRUE(ok);
    // An unrecognised control code is logged as an error event that carries the code in
    // parentheses.
    form.Service_Control(200);
    bool closed = false;
    // Service_Stop invokes this callback, so closed shows that a stop asks the other windows to
    // close.
    form.setCloseOtherWindows([&] { closed = true; });
    form.Service_Stop();
    EXPECT_TRUE(closed);
    // The start line joins a name line and the configured ports with CR LF; the control error is
    // the fourth event, with type Error and id 2.
    EXPECT_EQ(texts(), QStringList({"Halvor Torvalen v3.5.5\r\nWeb Port(8080), Net Port(8111)",
                                    "Service Paused", "Service Resumed",
                                    "ERROR Service_Control(200) [0] ", "Service Stopped"}));
    EXPECT_EQ(t.events.entries[3].type, EventType::Error);
    EXPECT_EQ(t.events.entries[3].id, 2);
    // The status box got nothing: the start event ended the interactive mode.
    EXPECT_TRUE(ctx.setup.lblStatus().isEmpty());
}

// Each handler catches a throw from the status log, still sets ok, and logs the message prefixed
// with its short name and a bracketed number; after the failed start, Timer1 stays off.
TEST_F(frmMainTest, AFailingHandlerStillSucceedsAndNamesItself) {
    ThrowOnceLog throwing;
    ctx.statusLog = &throwing;
    bool ok = false;
    form.Service_Start(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(throwing.lines, QStringList({"ERROR start[51] disk on fire"}));
    EXPECT_FALSE(form.Timer1.isActive());
    // Re-arms the throw so that the next handler's first log line fails.
    throwing.thrown = false;
    form.Service_Pause(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(throwing.lines.last(), "ERROR pause[51] disk on fire");
    throwing.thrown = false;
    form.Service_Continue(ok);
    EXPECT_EQ(throwing.lines.last(), "ERROR cont[51] disk on fire");
    throwing.thrown = false;
    form.setCloseOtherWindows([] {});
    form.Service_Stop();
    EXPECT_EQ(throwing.lines.last(), "ERROR stop[51] disk on fire");
}

// InstallService passes the service name, display name, program path and a number to the manager
// and sets two control properties. It writes the registry description even though the fake manager
// installs nothing.
TEST_F(frmMainTest, InstallServiceWritesTheDescriptionEvenWhenInstallationFails) {
    ctx.config.ConfigLoad();
    form.InstallService();
    EXPECT_EQ(manager.calls.filter("install"),
              QStringList({"install zelkovar|Halvor Torvalen|/opt/t/torvalen|2"}));
    EXPECT_EQ(Service.property(10), QVariant(2));
    EXPECT_EQ(Service.property(6), QVariant(false));
    EXPECT_EQ(
        ctx.registry
            .RegistryFetchValue(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\zelkovar",
                                "Description")
            .toString(),
        "Drive and file share free space monitoring notification agent.");
    // The fake installed nothing: the key holds only the description.
    EXPECT_FALSE(ops.ServiceInstalled("zelkovar"));
}

// A refused install returns the manager's code and, with the context not interactive, logs an
// Error event with that code and an explanation; the description is still written, and a zero
// result logs nothing.
TEST_F(frmMainTest, RefusedInstallationIsLoggedWithItsCode) {
    ctx.config.ConfigLoad();
    ctx.IsInteractive = false;
    manager.installResult = 5;
    EXPECT_EQ(form.InstallService(), 5);
    ASSERT_FALSE(t.events.entries.isEmpty());
    const auto& e = t.events.entries.last();
    EXPECT_EQ(e.type, EventType::Error);
    EXPECT_EQ(e.text,
              "ERROR install[5] Access to the service was refused. Installing the "
              "service needs root.");
    EXPECT_EQ(
        ctx.registry
            .RegistryFetchValue(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\zelkovar",
                                "Description")
            .toString(),
        "Drive and file share free space monitoring notification agent.");
    manager.installResult = 0;
    // Counting the events first shows that a successful install adds none.
    const qsizetype before = t.events.entries.size();
    EXPECT_EQ(form.InstallService(), 0);
    EXPECT_EQ(t.events.entries.size(), before);
}

}  // namespace
