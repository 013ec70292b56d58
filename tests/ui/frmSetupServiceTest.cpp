// Service control from the setup window against the real service layer: a copy of the built
// agent in a temporary installation folder is installed, started, paused, continued, stopped,
// restarted by OK and removed through the window's buttons and menu.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "tests/service/FakeServiceManager.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/frmSetup.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

class SetupServiceTest : public ::testing::Test {
protected:
    SetupServiceTest() {
        inst.writeList({"/{CR}Root{CR}1"});
        inst.parts->ctx.config.ConfigLoad();
        window = std::make_unique<ui::frmSetup>(*inst.parts);
        window->setOnClosed([this] { ++closed; });
        window->actions().Timer1_Timer();
        window->show();
    }
    ~SetupServiceTest() override {
        // Leaves no service running, whatever the test did.
        inst.parts->operations.ServiceStop("zelkovar");
        waitUntil([this] { return state() != platform::kServiceRunning; }, 10000);
    }
    Ui::frmSetup& form() { return window->form(); }
    int state() { return inst.parts->operations.ServiceState("zelkovar"); }
    // Waits for the service layer's state, then for the button's caption to follow, which it
    // must do within two seconds.
    void expectState(int code, const QString& caption) {
        ASSERT_TRUE(waitUntil([&] { return state() == code; }, 20000)) << state();
        EXPECT_TRUE(waitUntil([&] { return form().cmdState->text() == caption; }, 2000))
            << form().cmdState->text().toStdString();
    }
    void menu(int item) {
        QTest::mouseClick(form().cmdState, Qt::LeftButton);
        ASSERT_TRUE(window->ServiceMenu().isVisible());
        window->ServiceMenu().actions().at(item)->trigger();
        window->ServiceMenu().close();
    }
    QString status() { return inst.parts->ctx.setup.lblStatus(); }

    Installation inst;
    std::unique_ptr<ui::frmSetup> window;
    int closed = 0;
};

TEST_F(SetupServiceTest, InstallStartPauseContinueStopAndRemoveFromTheWindow) {
    EXPECT_EQ(form().cmdInstall->text(), "Not Installed");
    // With no service the state button has no caption and offers nothing.
    window->actions().tmrRunning_Timer();
    EXPECT_EQ(form().cmdState->text(), "");
    QTest::mouseClick(form().cmdState, Qt::LeftButton);
    EXPECT_FALSE(window->ServiceMenu().isVisible());

    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return form().cmdInstall->text() == "Installed"; }, 2000));
    EXPECT_EQ(inst.parts->ctx.registry
                  .RegistryFetchValue(platform::kHkeyLocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Services\\zelkovar", "ImagePath")
                  .toString(),
              inst.executable() + " --service");
    // Installing saved the settings first.
    EXPECT_EQ(inst.setting("WebPort"), "80");
    expectState(platform::kServiceStopped, "Stopped");

    menu(0);
    expectState(platform::kServiceRunning, "Running");
    menu(1);
    expectState(platform::kServicePaused, "Paused");
    menu(2);
    expectState(platform::kServiceRunning, "Running");
    menu(3);
    expectState(platform::kServiceStopped, "Stopped");

    // Remove while running: asked first; the service is stopped, then removed.
    menu(0);
    expectState(platform::kServiceRunning, "Running");
    SeenBox question;
    answerNextBox(QMessageBox::Yes, &question);
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    EXPECT_TRUE(question.shown);
    EXPECT_TRUE(waitUntil([&] { return form().cmdInstall->text() == "Not Installed"; }, 2000));
    EXPECT_TRUE(waitUntil([&] { return form().cmdState->text().isEmpty(); }, 20000))
        << form().cmdState->text().toStdString();
    EXPECT_FALSE(inst.parts->operations.ServiceInstalled("zelkovar"));
}

TEST_F(SetupServiceTest, OkRestartsTheRunningServiceWithTheSavedSettings) {
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    ASSERT_TRUE(inst.parts->operations.ServiceStart("zelkovar"));
    ASSERT_TRUE(waitUntil([&] { return state() == platform::kServiceRunning; }, 20000));
    platform::LinuxServiceManager::Record before;
    platform::LinuxServiceManager::parseRecord(readFile(inst.manager.stateFile("zelkovar")),
                                               &before);

    form().txtInterval->setFocus();
    form().txtInterval->selectAll();
    QTest::keyClicks(form().txtInterval, "120");
    QTest::mouseClick(form().cmdOK, Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    // The two lines, in order, and the service runs again as a new process.
    const QString text = status();
    const qsizetype stopping = text.indexOf("Stopping Torvalen service...\r\n");
    const qsizetype starting = text.indexOf("Starting Torvalen service...\r\n");
    ASSERT_GE(stopping, 0) << text.toStdString();
    EXPECT_GT(starting, stopping);
    EXPECT_FALSE(text.contains("ERROR")) << text.toStdString();
    EXPECT_EQ(inst.setting("PollInterval"), "120");
    EXPECT_TRUE(waitUntil([&] { return state() == platform::kServiceRunning; }, 20000));
    platform::LinuxServiceManager::Record after;
    platform::LinuxServiceManager::parseRecord(readFile(inst.manager.stateFile("zelkovar")),
                                               &after);
    EXPECT_NE(after.pid, before.pid);
}

TEST_F(SetupServiceTest, OkReportsAServiceThatDidNotStartAgainAndStaysOpen) {
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    ASSERT_TRUE(inst.parts->operations.ServiceStart("zelkovar"));
    ASSERT_TRUE(waitUntil([&] { return state() == platform::kServiceRunning; }, 20000));
    // The executable is gone once the service has stopped: its start fails.
    ASSERT_TRUE(QFile::rename(inst.executable(), inst.executable() + ".moved"));
    QTest::mouseClick(form().cmdOK, Qt::LeftButton);
    QFile::rename(inst.executable() + ".moved", inst.executable());
    const QString text = status();
    EXPECT_TRUE(text.contains("Starting Torvalen service...")) << text.toStdString();
    EXPECT_TRUE(text.contains("ERROR: the Torvalen service did not start again"))
        << text.toStdString();
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(window->isVisible());
}

// The machine's service layer, except that stop requests are refused as for a user without
// rights, or accepted and never delivered. Counts the starts asked for.
class StopRefusingManager : public platform::ServiceManager {
public:
    enum class Stop { Refused, Ignored };
    StopRefusingManager(platform::ServiceManager& real, Stop stop) : real_(real), stop_(stop) {}
    int starts = 0;

    qint32 openManager() override { return real_.openManager(); }
    qint32 install(const QString& name, const QString& displayName, const QString& imageFile,
                   quint32 startType) override {
        return real_.install(name, displayName, imageFile, startType);
    }
    qint32 remove(const QString& name) override { return real_.remove(name); }
    qint32 start(const QString& name) override {
        ++starts;
        return real_.start(name);
    }
    qint32 control(const QString& name, quint32 code) override {
        if (code != platform::kControlStop) return real_.control(name, code);
        return stop_ == Stop::Refused ? platform::syserr::kAccessDenied : 0;
    }
    qint32 queryState(const QString& name, int* state) override {
        return real_.queryState(name, state);
    }
    bool anotherInstanceRunning() override { return real_.anotherInstanceRunning(); }
    void catchControls() override { real_.catchControls(); }
    qint32 connect(const QString& name, bool foreground) override {
        return real_.connect(name, foreground);
    }
    bool isForeground() const override { return real_.isForeground(); }
    void setStatus(int state, quint32 accepted) override { real_.setStatus(state, accepted); }
    void listen(std::function<void(quint32)> onControl) override {
        real_.listen(std::move(onControl));
    }

private:
    platform::ServiceManager& real_;
    Stop stop_;
};

TEST_F(SetupServiceTest, OkReportsAStopThatWasRefusedOrNeverHappenedAndStartsNothing) {
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    ASSERT_TRUE(inst.parts->operations.ServiceStart("zelkovar"));
    ASSERT_TRUE(waitUntil([&] { return state() == platform::kServiceRunning; }, 20000));
    const struct {
        StopRefusingManager::Stop stop;
        const char* reported;
    } cases[] = {
        {StopRefusingManager::Stop::Refused,
         "ERROR: the Torvalen service could not be stopped (5 Access to the service was "
         "refused.); it keeps running and was not restarted"},
        {StopRefusingManager::Stop::Ignored,
         "ERROR: the Torvalen service did not stop within 10 seconds (its state: Running) and "
         "was not started again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        // The setup program of a user whose stop requests do not reach the service.
        StopRefusingManager refusing(inst.manager, c.stop);
        window.reset();
        service::AgentParts parts(inst.env.env(), refusing, inst.executable(), false);
        parts.ctx.config.ConfigLoad();
        ui::frmSetup setup(parts);
        int closedHere = 0;
        setup.setOnClosed([&] { ++closedHere; });
        setup.show();
        QTest::mouseClick(setup.form().cmdOK, Qt::LeftButton);
        const QString text = parts.ctx.setup.lblStatus();
        EXPECT_TRUE(text.contains("Stopping Torvalen service...")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.reported)) << text.toStdString();
        EXPECT_FALSE(text.contains("Starting Torvalen service...")) << text.toStdString();
        EXPECT_FALSE(text.contains("did not start again")) << text.toStdString();
        EXPECT_EQ(refusing.starts, 0);
        EXPECT_EQ(closedHere, 0);  // open, to show what happened
        EXPECT_EQ(state(), platform::kServiceRunning);
    }
}

TEST_F(SetupServiceTest, RemovingAServiceThatCannotBeStoppedSaysSoAndKeepsIt) {
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);
    ASSERT_TRUE(inst.parts->operations.ServiceStart("zelkovar"));
    ASSERT_TRUE(waitUntil([&] { return state() == platform::kServiceRunning; }, 20000));
    StopRefusingManager refusing(inst.manager, StopRefusingManager::Stop::Refused);
    window.reset();
    service::AgentParts parts(inst.env.env(), refusing, inst.executable(), false);
    parts.ctx.config.ConfigLoad();
    ui::frmSetup setup(parts);
    setup.show();
    ASSERT_EQ(setup.form().cmdInstall->text(), "Installed");
    SeenBox question, box;
    whenModalOpen<QMessageBox>([&](QMessageBox& q) {
        question.shown = true;
        answerNextBox(QMessageBox::Ok, &box);
        q.button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(setup.form().cmdInstall, Qt::LeftButton);
    ASSERT_TRUE(question.shown);
    ASSERT_TRUE(box.shown);
    EXPECT_EQ(box.text, "Error closing service - please check service manager");
    EXPECT_EQ(box.title, "Service Manager");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_TRUE(inst.parts->operations.ServiceInstalled("zelkovar"));
    EXPECT_EQ(state(), platform::kServiceRunning);
}

TEST_F(SetupServiceTest, SpaceAtTheStartRemovesNothingAndRemovalAsks) {
    QTest::mouseClick(form().cmdInstall, Qt::LeftButton);  // not installed: installs at once
    ASSERT_TRUE(inst.parts->operations.ServiceInstalled("zelkovar"));
    const QByteArray list = inst.listFile();
    // A new start of the program: the keyboard starts on the grid, and Space there only
    // selects.
    window = std::make_unique<ui::frmSetup>(*inst.parts);
    window->actions().tmrRunning_Timer();
    window->ShowSetupWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_EQ(QApplication::focusWidget(), form().Grid1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(inst.parts->operations.ServiceInstalled("zelkovar"));
    EXPECT_EQ(inst.parts->ctx.Resources.count(), 1);
    EXPECT_EQ(inst.listFile(), list);

    // The install button asks before it removes; only Yes removes.
    const struct {
        QMessageBox::StandardButton answer;
        bool installedAfter;
    } cases[] = {{QMessageBox::No, true}, {QMessageBox::Yes, false}};
    for (const auto& c : cases) {
        SeenBox box;
        answerNextBox(c.answer, &box);
        form().cmdInstall->setFocus();
        QTest::keyClick(form().cmdInstall, Qt::Key_Space);
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(box.title, "Remove???");
        EXPECT_EQ(box.text, "Remove the service Halvor Torvalen (zelkovar)?");
        EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(inst.parts->operations.ServiceInstalled("zelkovar"), c.installedAfter);
    }
}

// A service that takes a number of state queries to stop; starting it makes it run.
class SlowStopManager : public FakeServiceManager {
public:
    int queriesToStop = 0;
    qint32 control(const QString& name, quint32 code) override {
        if (code == platform::kControlStop && stateValue == platform::kServiceRunning) {
            stateValue = platform::kServiceStopPending;
            queriesToStop = 12;
        }
        return FakeServiceManager::control(name, code);
    }
    qint32 queryState(const QString& name, int* state) override {
        if (stateValue == platform::kServiceStopPending && --queriesToStop <= 0)
            stateValue = platform::kServiceStopped;
        return FakeServiceManager::queryState(name, state);
    }
    qint32 start(const QString& name) override {
        stateValue = platform::kServiceRunning;
        return FakeServiceManager::start(name);
    }
};

TEST_F(SetupServiceTest, OkPressedAgainWhileTheServiceStopsIsIgnored) {
    const struct {
        const char* how;
        std::function<void(ui::frmSetup&)> press;
    } cases[] = {
        {"a click", [](ui::frmSetup& w) { QTest::mouseClick(w.form().cmdOK, Qt::LeftButton); }},
        {"the handler", [](ui::frmSetup& w) { w.cmdOK_Click(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        SlowStopManager manager;
        manager.stateValue = platform::kServiceRunning;
        window.reset();
        service::AgentParts parts(inst.env.env(), manager, inst.executable(), false);
        parts.ctx.config.ConfigLoad();
        ui::frmSetup setup(parts);
        int closedHere = 0;
        setup.setOnClosed([&] { ++closedHere; });
        setup.show();
        bool pressedDuringStop = false;
        QTimer::singleShot(0, [&] {
            pressedDuringStop = manager.stateValue == platform::kServiceStopPending;
            c.press(setup);
        });
        QTest::mouseClick(setup.form().cmdOK, Qt::LeftButton);
        EXPECT_TRUE(pressedDuringStop);
        EXPECT_EQ(manager.calls.count("control zelkovar 1"), 1)
            << manager.calls.join(", ").toStdString();
        EXPECT_EQ(manager.calls.count("start zelkovar"), 1);
        const QString text = parts.ctx.setup.lblStatus();
        EXPECT_EQ(text.count("Stopping Torvalen service..."), 1) << text.toStdString();
        EXPECT_EQ(text.count("Starting Torvalen service..."), 1) << text.toStdString();
        EXPECT_FALSE(text.contains("ERROR")) << text.toStdString();
        EXPECT_EQ(closedHere, 1);
        EXPECT_EQ(manager.stateValue, platform::kServiceRunning);
    }
}

TEST(SetupReadOnlyTest, AUserWhoCannotWriteIsToldOnceAndNothingChanges) {
    TmpfsVolume volume(16ull * 1024 * 1024);
    ASSERT_TRUE(volume.ok());
    const QString folder = volume.path();
    writeFile(folder + "/Torvalen.unc", "\"/{CR}Root{CR}1\"\r\n");
    writeFile(folder + "/hklm.reg",
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\r\n\"WebPort\"="
              "\"8080\"\r\n");
    const QByteArray hive = readFile(folder + "/hklm.reg");
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(folder).constData(), nullptr,
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
              0);
    {
        MemoryEventLog events;
        platform::LinuxEnv env(folder);
        env.setEventLog(&events);
        platform::LinuxServiceManager manager(env.registry(), env.files(), folder);
        service::AgentParts parts(env, manager, folder + "/torvalen", false);
        parts.ctx.config.ConfigLoad();
        ui::frmSetup window(parts);
        SeenBox box;
        answerNextBox(QMessageBox::Ok, &box);
        window.ShowSetupWindow();
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_TRUE(box.text.contains("cannot write")) << box.text.toStdString();
        EXPECT_EQ(window.form().txtWebPort->text(), "8080");

        // Every saving path goes on without writing or complaining again.
        window.form().txtWebPort->setText("9090");
        parts.ctx.setup.setTxtWebPort("9090");
        answerNextBox(QMessageBox::Yes, &box);
        window.form().Grid1->setCurrentCell(0, 0);
        window.btnDelete_Click();
        QTest::mouseClick(window.form().cmdInstall, Qt::LeftButton);
        window.cmdOK_Click();
        EXPECT_EQ(parts.ctx.setup.lblStatus().count("cannot write"), 1);
        EXPECT_FALSE(parts.ctx.setup.lblStatus().contains("ERROR"))
            << parts.ctx.setup.lblStatus().toStdString();
        window.ShowSetupWindow();
        EXPECT_EQ(parts.ctx.setup.lblStatus().count("cannot write"), 1);
    }
    EXPECT_EQ(readFile(folder + "/hklm.reg"), hive);
    EXPECT_EQ(readFile(folder + "/Torvalen.unc"), "\"/{CR}Root{CR}1\"\r\n");
}

TEST(SetupReadOnlyTest, OkLeavesARunningServiceAloneWhenNothingWasSaved) {
    TmpfsVolume volume(16ull * 1024 * 1024);
    ASSERT_TRUE(volume.ok());
    const QString folder = volume.path();
    writeFile(folder + "/Torvalen.unc", "\"/{CR}Root{CR}1\"\r\n");
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(folder).constData(), nullptr,
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
              0);
    MemoryEventLog events;
    platform::LinuxEnv env(folder);
    env.setEventLog(&events);
    // The service runs, started by someone who may; this user may not write the installation.
    FakeServiceManager manager;
    manager.stateValue = platform::kServiceRunning;
    service::AgentParts parts(env, manager, folder + "/torvalen", false);
    parts.ctx.config.ConfigLoad();
    ui::frmSetup window(parts);
    int closed = 0;
    window.setOnClosed([&] { ++closed; });
    SeenBox box;
    answerNextBox(QMessageBox::Ok, &box);
    window.ShowSetupWindow();
    ASSERT_TRUE(box.shown);
    QTest::mouseClick(window.form().cmdOK, Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    for (const QString& call : manager.calls)
        EXPECT_FALSE(call.startsWith("control") || call.startsWith("start")) << call.toStdString();
    const QString text = parts.ctx.setup.lblStatus();
    EXPECT_FALSE(text.contains("Stopping Torvalen service...")) << text.toStdString();
    EXPECT_TRUE(
        text.contains("The settings were not saved; the Torvalen service keeps running "
                      "and was not restarted."))
        << text.toStdString();
}

}  // namespace
