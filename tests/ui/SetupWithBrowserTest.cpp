// The setup window while its network browser adds resources in the background: a choice of the
// browser that lands while the user answers a question or edits an entry must not redirect
// what the user chose. Real widgets, a scripted network, the list file checked on disk.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "support/FakeNetwork.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/addedit.h"
#include "ui/frmSetup.h"
#include "ui/frmURLBrowser.h"
#include "ui_addedit.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

class SetupWithBrowserTest : public ::testing::Test {
protected:
    SetupWithBrowserTest() {
        net.setChildren("", {FakeNetwork::provider("Windows Network")});
        net.setChildren("Windows Network", {FakeNetwork::workgroup("WG")});
        net.setChildren("WG", {FakeNetwork::server("A")});
        net.setChildren("\\\\A", {FakeNetwork::share("A", "w")});
        inst.env.env().setNetwork(&net);
        // \\A\w sorts before both entries: once the browser adds it, every row moves down.
        inst.writeList({"\\\\b\\x{CR}Bx{CR}100", "\\\\d\\z{CR}Dz{CR}200"});
        // New entries get 50 MB, kept in the hive: the window reloads the settings at a save.
        ctx().settings.SettingWrite("TORVALEN", "DefAlertMB", "True");
        ctx().settings.SettingWrite("TORVALEN", "DefAlertValue", 50);
        ctx().config.ConfigLoad();
        ctx().setup.setOptDefAlerttype(0);
        ctx().config.DefAlertValue = 50;
        window = std::make_unique<ui::frmSetup>(*inst.parts);
        window->actions().Timer1_Timer();
        window->show();
    }
    ~SetupWithBrowserTest() override {
        net.release();
        window.reset();
        inst.env.env().setNetwork(nullptr);
    }
    core::AgentContext& ctx() { return inst.parts->ctx; }
    Ui::frmSetup& form() { return window->form(); }

    // Opens the browser with the setup window's browse button and chooses the server \\A,
    // whose shares are held back until `net.release()`.
    ui::frmURLBrowser& startHeldServerChoice() {
        QTest::mouseClick(form().cmdURLBrowse, Qt::LeftButton);
        browser = window->findChild<ui::frmURLBrowser*>();
        EXPECT_NE(browser, nullptr);
        EXPECT_TRUE(browser->isVisible());
        EXPECT_TRUE(waitUntil([&] { return !browser->isBusy(); }));
        for (const QString key : {"Windows Network", "WG"}) {
            browser->node(key)->setExpanded(true);
            EXPECT_TRUE(
                waitUntil([&] { return ui::frmURLBrowser::tagOf(browser->node(key)) == "Y"; }));
        }
        net.block("\\\\A");
        browser->findChild<QTreeWidget*>("tvwNetwork")->setCurrentItem(browser->node("\\\\A"));
        browser->AddSelectedResource();
        return *browser;
    }
    // Lets the held choice finish; true when it did.
    bool landChoice() {
        net.release();
        return waitUntil([&] { return !browser->isBusy(); }, 10000);
    }
    // Clicks the grid's row `row`, as the user chooses an entry.
    void clickRow(int row) {
        QTableWidget* grid = form().Grid1;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                          grid->visualRect(grid->model()->index(row, 0)).center());
        ASSERT_EQ(grid->currentRow(), row);
    }

    FakeNetwork net;
    Installation inst;
    std::unique_ptr<ui::frmSetup> window;
    ui::frmURLBrowser* browser = nullptr;
};

TEST_F(SetupWithBrowserTest, DeleteRemovesTheChosenEntryWhenAChoiceLandsDuringTheQuestion) {
    startHeldServerChoice();
    clickRow(1);  // \\d\z
    bool landed = false;
    QString rowOneDuringQuestion;
    whenModalOpen<QMessageBox>([&](QMessageBox& box) {
        landed = landChoice();
        rowOneDuringQuestion = form().Grid1->item(1, 0)->text();
        box.button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(form().btnDelete, Qt::LeftButton);
    ASSERT_TRUE(landed);
    EXPECT_EQ(rowOneDuringQuestion, "\\\\b\\x");  // the grid was re-sorted under the question
    EXPECT_EQ(inst.listFile(), "\"\\\\A\\w{CR}{CR}50\"\r\n\"\\\\b\\x{CR}Bx{CR}100\"\r\n");
    EXPECT_EQ(window->windowTitle(), "Torvalen (2 monitored resources)");
}

TEST_F(SetupWithBrowserTest, DeleteRemovesTheSelectedEntryWhereverNewEntriesSortIn) {
    // The selected entry X is \\nas\b; the browser adds a share that sorts before it, one
    // with the same path, and one after it.
    net.setChildren("WG", {FakeNetwork::server("A"), FakeNetwork::server("nas")});
    net.setChildren("\\\\nas", {FakeNetwork::share("nas", "aa"), FakeNetwork::share("nas", "b"),
                                FakeNetwork::share("nas", "c")});
    QTest::mouseClick(form().cmdURLBrowse, Qt::LeftButton);
    browser = window->findChild<ui::frmURLBrowser*>();
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !browser->isBusy(); }));
    for (const QString key : {"Windows Network", "WG", "\\\\nas"}) {
        browser->node(key)->setExpanded(true);
        ASSERT_TRUE(waitUntil([&] { return ui::frmURLBrowser::tagOf(browser->node(key)) == "Y"; }));
    }
    const struct {
        const char* where;
        QString added;
    } cases[] = {{"before", "\\\\nas\\aa"}, {"equal", "\\\\nas\\b"}, {"after", "\\\\nas\\c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ctx().Resources.ResourcesClear();
        ctx().Resources.ResourceAdd("\\\\nas\\a", "A", 1);
        ctx().Resources.ResourceAdd("\\\\nas\\b", "B", 2);
        ctx().Resources.ResourceAdd("\\\\zeta\\archive", "Z", 3);
        ctx().setup.RefreshGrid();
        clickRow(1);
        ASSERT_EQ(form().Grid1->item(1, 0)->text(), "\\\\nas\\b");
        browser->findChild<QTreeWidget*>("tvwNetwork")->setCurrentItem(browser->node(c.added));
        browser->AddSelectedResource();
        ASSERT_TRUE(waitUntil([&] { return !browser->isBusy() && ctx().Resources.count() == 4; }));
        SeenBox box;
        answerNextBox(QMessageBox::Yes, &box);
        QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(box.text, "Delete 1 resources?\n\n\\\\nas\\b");
        QStringList left;
        for (int i = 1; i <= ctx().Resources.count(); ++i)
            left << ctx().Resources.at(i).UNC + "|" + ctx().Resources.at(i).Description;
        left.sort();
        QStringList expected = {"\\\\nas\\a|A", c.added + "|", "\\\\zeta\\archive|Z"};
        expected.sort();
        EXPECT_EQ(left, expected);
        EXPECT_FALSE(inst.listFile().contains("{CR}B{CR}"));
    }
}

TEST_F(SetupWithBrowserTest, EditChangesTheOpenedEntryWhenAChoiceLandsMeanwhile) {
    const struct {
        const char* when;
        bool duringTest;  // the choice lands while the Test button's measurement runs
    } cases[] = {{"while the dialog is open", false}, {"while Test measures", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        ctx().Resources.ResourcesClear();
        ctx().Resources.ResourceAdd("\\\\b\\x", "Bx", 100);
        ctx().Resources.ResourceAdd("\\\\d\\z", "Dz", 200);
        ctx().setup.RefreshGrid();
        FakeVolumes volumes;
        volumes.set("\\\\d\\z", 3 * 1048576ull, 9 * 1048576ull);
        volumes.block("\\\\d\\z");
        inst.env.env().setVolumes(&volumes);
        startHeldServerChoice();
        clickRow(1);  // \\d\z
        bool landed = false;
        SeenBox testBox;
        whenModalOpen<ui::addedit>([&](ui::addedit& d) {
            EXPECT_EQ(d.form().txtUNC->text(), "\\\\d\\z");
            if (c.duringTest) {
                QTimer::singleShot(100, [&] {
                    landed = landChoice();
                    volumes.release();
                });
                answerNextBox(QMessageBox::Ok, &testBox);
                QTest::mouseClick(d.form().cmdTest, Qt::LeftButton);
            } else {
                landed = landChoice();
            }
            d.form().txtDescription->setText("Renamed");
            d.form().txtAlert->setText("77");
            QTest::mouseClick(d.form().cmdOK, Qt::LeftButton);
        });
        QTest::mouseClick(form().btnEdit, Qt::LeftButton);
        volumes.release();
        inst.env.env().setVolumes(nullptr);
        ASSERT_TRUE(landed);
        if (c.duringTest) {
            EXPECT_EQ(testBox.text, "  3 Mb Free");
        }
        EXPECT_EQ(inst.listFile(),
                  "\"\\\\A\\w{CR}{CR}50\"\r\n\"\\\\b\\x{CR}Bx{CR}100\"\r\n"
                  "\"\\\\d\\z{CR}Renamed{CR}77\"\r\n");
        browser->close();
    }
}

TEST_F(SetupWithBrowserTest, ClosingTheBrowserDuringAChoiceLeavesOnlyWhatTheGridShows) {
    net.setChildren("\\\\A", {FakeNetwork::share("A", "w"), FakeNetwork::share("A", "v")});
    net.addFolder("\\\\A\\A$");
    net.addFolder("\\\\A\\C$");
    ui::frmURLBrowser& w = startHeldServerChoice();
    // The shares come; the scan of the administrative shares stops at B$.
    net.release();
    net.block("\\\\A\\B$");
    ASSERT_TRUE(waitUntil([&] { return net.folderTests().contains("\\\\A\\B$"); }));
    ASSERT_TRUE(waitUntil([&] { return ctx().Resources.count() == 5; }));
    w.close();
    EXPECT_FALSE(w.isBusy());
    const QStringList shown = {"\\\\A\\A$", "\\\\A\\v", "\\\\A\\w", "\\\\b\\x", "\\\\d\\z"};
    for (int r = 0; r < shown.size(); ++r)
        EXPECT_EQ(form().Grid1->item(r, 0)->text(), shown[r]) << r;
    EXPECT_EQ(window->windowTitle(), "Torvalen (5 monitored resources)");
    // What OK saves is what the window showed; C$, whose answer never came, is not added.
    QTest::mouseClick(form().cmdOK, Qt::LeftButton);
    QStringList saved;
    for (const QByteArray& line : inst.listFile().split('\n'))
        if (!line.isEmpty()) saved << QString::fromUtf8(line.mid(1, line.indexOf("{CR}") - 1));
    EXPECT_EQ(saved, shown);
}

}  // namespace
