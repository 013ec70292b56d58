/*
 * Drives NTService against the fake manager through a real ServiceMain and ActivityLog, with
 * RecordingEvents noting which event callbacks fire. Before each test the fixture sets properties
 * by number: 9 gives the name zelkovar, 5 the display name, and 2 the value 3 that later appears
 * as the accepted-controls figure in status reports. The tests cover property storage, install and
 * remove through numbered Call requests, connecting followed by a start event queued on the event
 * loop, how controls become events and status reports, and the failure paths of connect and of the
 * start event.
 */
#include "service/NTService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "FakeServiceManager.h"
#include "core/AgentContext.h"
#include "service/ActivityLog.h"
#include "service/NTServiceEvents.h"
#include "service/ServiceMain.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;
using service::NTService;

namespace {

class RecordingEvents : public service::NTServiceEvents {
public:
    // Lets a test make Service_Start report failure.
    bool startSuccess = true;
    QStringList seen;
    void Service_Start(bool& Success) override {
        seen << "start";
        Success = startSuccess;
    }
    void Service_Pause(bool& Success) override {
        seen << "pause";
        Success = true;
    }
    void Service_Continue(bool& Success) override {
        seen << "continue";
        Success = true;
    }
    void Service_Stop() override { seen << "stop"; }
    void Service_Control(qint32 Event) override { seen << QStringLiteral("control %1").arg(Event); }
    void Service_Reload() override { seen << "reload"; }
};

class NTServiceTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so ctx, log and manager exist before ops and Service
    // take references to them. Service is destroyed first, while events is still alive.
    NTServiceTest()
        : ctx(t.env()), log(ctx), ops(ctx, manager, log), Service(manager, ops, "/opt/t/torvalen") {
        Service.setEvents(&events);
        Service.setProperty(9, "zelkovar");
        Service.setProperty(5, "Halvor Torvalen");
        Service.setProperty(2, 3);
    }
    // Pumps the event loop five times so work NTService posts, such as the start event, is
    // delivered before the test checks.
    void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    test::TestEnv t;
    core::AgentContext ctx;
    service::ActivityLog log;
    test::FakeServiceManager manager;
    service::ServiceMain ops;
    RecordingEvents events;
    NTService Service;
};

TEST_F(NTServiceTest, PropertiesByNumberAndTheMethodsOfInstallation) {
    Service.setProperty(6, false);
    Service.setProperty(10, 2);
    Service.setProperty(1, "");
    // An unknown property number is dropped, and reading it back gives an invalid QVariant.
    Service.setProperty(99, "ignored");
    Service.setProperty(10, 70000);  // does not fit 16 bits: the previous value stays
    EXPECT_EQ(Service.property(5).toString(), "Halvor Torvalen");
    EXPECT_EQ(Service.property(9).toString(), "zelkovar");
    EXPECT_EQ(Service.property(6), QVariant(false));
    EXPECT_EQ(Service.property(10), QVariant(2));
    EXPECT_FALSE(Service.property(99).isValid());

    // Calls 11 and 14 produce the install and remove entries. The install line carries properties
    // 9 and 5, the image path given to the constructor, and 2 from property 10.
    EXPECT_EQ(Service.Call(11), 0);
    EXPECT_EQ(Service.Call(14), 0);
    // An unknown method number returns 87 and makes no manager call, since calls holds just two
    // entries.
    EXPECT_EQ(Service.Call(42), 87);
    EXPECT_EQ(manager.calls, QStringList({"install zelkovar|Halvor Torvalen|/opt/t/torvalen|2",
                                          "remove zelkovar"}));
}

TEST_F(NTServiceTest, StartFollowsConnectAndControlsBecomeEvents) {
    // Connect passes fg 0 here because setServiceProcess has not been set to true.
    ASSERT_EQ(Service.Call(16), 0);
    EXPECT_EQ(manager.calls.last(), "connect zelkovar 0");
    EXPECT_TRUE(events.seen.isEmpty());  // the start event comes from the event loop
    settle();
    ASSERT_EQ(events.seen, QStringList({"start"}));
    ASSERT_TRUE(manager.onControl);
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServiceRunning, 3u));

    manager.onControl(kControlPause);
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServicePaused, 3u));
    manager.onControl(kControlContinue);
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServiceRunning, 3u));
    // An unrecognised code still reaches the events as a generic control, recorded as "control
    // 200".
    manager.onControl(200);
    const auto reported = manager.statuses.size();
    manager.onControl(kControlParamChange);  // a reload request changes no state
    EXPECT_EQ(manager.statuses.size(), reported);
    manager.onControl(kControlStop);
    // Stop reports StopPending with 0 accepted controls, so no further control is offered.
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServiceStopPending, 0u));
    manager.onControl(kControlPause);  // nothing after the stop
    manager.onControl(kControlStop);
    EXPECT_EQ(events.seen,
              QStringList({"start", "pause", "continue", "control 200", "reload", "stop"}));
    // finish reports the final stopped state.
    Service.finish();
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServiceStopped, 0u));
}

TEST_F(NTServiceTest, FailedConnectionAndFailedStart) {
    // The manager's code comes back unchanged, no start event is queued, and finish then reports
    // no status at all.
    manager.connectResult = 1063;
    EXPECT_EQ(Service.Call(16), 1063);
    settle();
    EXPECT_FALSE(Service.isConnected());
    EXPECT_TRUE(events.seen.isEmpty());
    Service.finish();
    EXPECT_TRUE(manager.statuses.isEmpty());

    manager.connectResult = 0;
    // This makes connect pass fg 1.
    Service.setServiceProcess(true);
    // A failed start event makes NTService report stopped and never call listen.
    events.startSuccess = false;
    ASSERT_EQ(Service.Call(16), 0);
    EXPECT_EQ(manager.calls.last(), "connect zelkovar 1");
    settle();
    EXPECT_EQ(manager.statuses.last(), std::make_pair(kServiceStopped, 0u));
    EXPECT_FALSE(manager.onControl);  // a service that did not start takes no controls
}

}  // namespace
