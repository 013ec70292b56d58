// The setup window driven through its real widgets on the offscreen platform, over a whole
// agent in a temporary installation folder.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QtTest/QTest>

#include "tests/ui/UiTestSupport.h"
#include "ui/addedit.h"
#include "ui/frmSetup.h"
#include "ui_addedit.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

// Each test gets a fresh Installation, a temporary folder with an agent built over it, and at most
// one window. `closed` counts calls of the window's on-closed callback, so a test can check that
// OK or closing fired it exactly once.
class SetupWindowTest : public ::testing::Test {
protected:
    // Loads the configuration as the start-up does and creates the window (not shown).
    ui::frmSetup& open() {
        // The configuration is loaded before the window is built because the boxes show the loaded
        // values: the number-box test writes DefAlertValue 250 first and expects "250" in the box
        // right after open(). Assigning `window` destroys any previous window.
        inst.parts->ctx.config.ConfigLoad();
        window = std::make_unique<ui::frmSetup>(*inst.parts);
        // The callback captures `this`. That holds only because the window is a member of the
        // fixture and dies with it.
        window->setOnClosed([this] { ++closed; });
        return *window;
    }
    Ui::frmSetup& form() { return window->form(); }
    core::AgentContext& ctx() { return inst.parts->ctx; }
    // Reads the three visible cells of grid row `r`, counted from 0. A cell with no item reads as
    // an empty string, so blank padding rows compare equal to {"", "", ""}.
    QStringList row(int r) {
        QStringList cells;
        for (int c = 0; c < 3; ++c) {
            const QTableWidgetItem* item = form().Grid1->item(r, c);
            cells << (item ? item->text() : QString());
        }
        return cells;
    }
    // Gives the keyboard focus to `w` and then away from it, as a user's Tab would.
    void focusInAndOut(QWidget* w) {
        // processEvents after each setFocus delivers the focus-in and focus-out events before the
        // next step. The number boxes take their value on focus-out, so without it the checks
        // would run too early.
        w->setFocus();
        QApplication::processEvents();
        form().cmdOK->setFocus();
        QApplication::processEvents();
    }

    Installation inst;
    std::unique_ptr<ui::frmSetup> window;
    int closed = 0;
};

TEST_F(SetupWindowTest, CaptionAndGridForNoResourcesAndForOne) {
    open();
    EXPECT_EQ(window->windowTitle(), "Setup");
    EXPECT_FALSE(form().cmdState->isEnabled());
    // Before this tick the caption is still "Setup" and cmdState is disabled. The tick is what
    // sets the caption and enables the button.
    window->actions().Timer1_Timer();  // the first refresh, two seconds after creation
    // With no resources the expected caption ends in a bare space. With one resource it ends in
    // "(1 monitored resources)".
    EXPECT_EQ(window->windowTitle(), "Torvalen ");
    EXPECT_TRUE(form().cmdState->isEnabled());
    // The grid keeps 20 rows with no resources and still 20 with one (see the check after adding),
    // so the unused rows are blank padding.
    ASSERT_EQ(form().Grid1->rowCount(), 20);
    for (int r = 0; r < 20; ++r)
        EXPECT_EQ(row(r), QStringList({"", "", ""})) << r;
    EXPECT_EQ(form().lblProduct->text(), "Torvalen v3.5.5");
    EXPECT_EQ(form().svcName->text(), "zelkovar");
    EXPECT_EQ(form().dspName->text(), "Halvor Torvalen");
    EXPECT_EQ(form().cmdInstall->text(), "Not Installed");

    // One resource, not measured yet: its "Mb Free:" cell is empty.
    ctx().Resources.ResourceAdd("/srv/data", "Data", 750);
    // After the list changes, the test refreshes the grid itself through the setup model.
    ctx().setup.RefreshGrid();
    EXPECT_EQ(window->windowTitle(), "Torvalen (1 monitored resources)");
    EXPECT_EQ(row(0), QStringList({"/srv/data", "", "750"}));
    EXPECT_EQ(form().Grid1->rowCount(), 20);
    // Resources are counted from 1, so index 1 is grid row 0. Its measured free size becomes 0,
    // and only that row is redrawn. The cell then shows "0", so an empty cell means "not measured"
    // and not zero.
    ctx().Resources.ResourceUpdate(1, 0, "", "Data", 750);
    ctx().setup.RefreshGridRow(1);
    EXPECT_EQ(row(0), QStringList({"/srv/data", "0", "750"}));
}

TEST_F(SetupWindowTest, DeleteAsksForTheSelectedRowsAndDeletesOnlyOnYes) {
    // Each line is "path{CR}name{CR}alert", with {CR} written literally as in the list file. The
    // expected file rebuilt below uses the same form.
    const QStringList five = {"/a{CR}A{CR}1", "/b{CR}B{CR}2", "/c{CR}C{CR}3", "/d{CR}D{CR}4",
                              "/e{CR}E{CR}5"};
    const struct {
        int from, to;  // grid rows selected, counted from 0; the current row is `to`
        QMessageBox::StandardButton answer;
        QString question;
        QStringList left;
    } cases[] = {
        {2, 4, QMessageBox::Yes, "Delete 3 resources?\n\n/c\n/d\n/e", {"/a", "/b"}},
        {4, 2, QMessageBox::Yes, "Delete 3 resources?\n\n/c\n/d\n/e", {"/a", "/b"}},
        {2,
         4,
         QMessageBox::No,
         "Delete 3 resources?\n\n/c\n/d\n/e",
         {"/a", "/b", "/c", "/d", "/e"}},
        {1, 1, QMessageBox::Yes, "Delete 1 resources?\n\n/b", {"/a", "/c", "/d", "/e"}},
        // Rows below the resources are no resources: the question counts and names /e only.
        {4, 6, QMessageBox::Yes, "Delete 1 resources?\n\n/e", {"/a", "/b", "/c", "/d"}},
    };
    // Each case starts from the same five-line file and a fresh window, so no case depends on what
    // an earlier one deleted.
    for (const auto& c : cases) {
        inst.writeList(five);
        const QByteArray before = inst.listFile();
        open();
        window->actions().Timer1_Timer();
        QTableWidget* grid = form().Grid1;
        grid->clearSelection();
        // NoUpdate moves the current cell without touching the selection, so the range set next is
        // the whole selection. The current row can then sit at either end of it.
        grid->setCurrentCell(c.to, 0, QItemSelectionModel::NoUpdate);
        grid->setRangeSelected(
            QTableWidgetSelectionRange(qMin(c.from, c.to), 0, qMax(c.from, c.to), 2), true);
        SeenBox box;
        // The next message box is answered with `c.answer`, and its text, title and buttons are
        // recorded in `box`.
        answerNextBox(c.answer, &box);
        QTest::mouseClick(form().btnDelete, Qt::LeftButton);
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(box.text, c.question);
        EXPECT_EQ(box.title, "Delete???");
        EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QStringList left;
        // The resource list is indexed from 1 to count().
        for (int i = 1; i <= ctx().Resources.count(); ++i)
            left << ctx().Resources.at(i).UNC;
        EXPECT_EQ(left, c.left) << c.from << "-" << c.to;
        if (c.answer == QMessageBox::No) {
            // Answering No leaves the file byte for byte as it was before the window opened.
            EXPECT_EQ(inst.listFile(), before);
        } else {
            // Saved: the file on disk holds what is left.
            QByteArray expected;
            // Rebuilds each remaining line from the test's own naming pattern. For example, "/c"
            // gives the name "C" (mid(1) upper-cased) and the alert 'c' - 'a' + 1 = 3, so the line
            // is "\"/c{CR}C{CR}3\"\r\n".
            for (const QString& unc : c.left)
                expected += "\"" + unc.toUtf8() + "{CR}" + unc.mid(1).toUpper().toUtf8() + "{CR}" +
                            QByteArray::number(unc.at(1).unicode() - 'a' + 1) + "\"\r\n";
            EXPECT_EQ(inst.listFile(), expected);
            // The grid shows the remaining resources in order. With {"/a", "/b"} left, row 1 shows
            // "/b".
            EXPECT_EQ(row(static_cast<int>(c.left.size()) - 1).at(0), c.left.last());
        }
        // Destroying the window before the next case lets the next open() build a window over the
        // rewritten file.
        window.reset();
    }
}

// Mounted file systems WatchMounts watches: grey italic rows that Delete leaves and Edit asks
// about; the grid's "Keep in the list" writes the chosen one to the list file.
TEST_F(SetupWindowTest, DiscoveredMountsAreMarkedReadOnlyAndKept) {
    FakeMountTable mounts;
    // Two lines in mountinfo form, whose fifth fields are the mount points "/" and "/data".
    mounts.set({"1 0 8:1 / / rw - ext4 /dev/sda1 rw", "2 1 8:2 / /data rw - ext4 /dev/sdb1 rw"});
    inst.env.env().setMounts(&mounts);
    // WatchMounts turns discovery on. DefAlertMB with 300 gives each discovered mount the alert
    // 300 seen in its row.
    ctx().settings.SettingWrite("TORVALEN", "WatchMounts", "True");
    ctx().settings.SettingWrite("TORVALEN", "DefAlertMB", "True");
    ctx().settings.SettingWrite("TORVALEN", "DefAlertValue", "300");
    // The one listed share comes after the two discovered mounts, in grid row 2, in a normal font.
    inst.writeList({"\\\\fs\\x{CR}Share{CR}5"});
    const QByteArray list = inst.listFile();
    open();
    window->actions().Timer1_Timer();
    EXPECT_EQ(row(0), QStringList({"/", "", "300"}));
    EXPECT_EQ(row(1), QStringList({"/data", "", "300"}));
    EXPECT_TRUE(form().Grid1->item(0, 0)->font().italic());
    EXPECT_FALSE(form().Grid1->item(2, 0)->font().italic());

    QTableWidget* grid = form().Grid1;
    // Both discovered rows are selected. The Delete below shows discoveredNotDeletedText, and all
    // three resources remain.
    grid->setCurrentCell(1, 0, QItemSelectionModel::NoUpdate);
    grid->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 2), true);
    SeenBox box;
    answerNextBox(QMessageBox::Ok, &box);
    QTest::mouseClick(form().btnDelete, Qt::LeftButton);
    EXPECT_EQ(box.text, core::SetupModel::discoveredNotDeletedText());
    EXPECT_EQ(ctx().Resources.count(), 3);

    SeenBox question;
    // Edit on the current row 1 (/data) asks whether to keep it. Answering No leaves the list file
    // unchanged.
    answerNextBox(QMessageBox::No, &question);
    QTest::mouseClick(form().btnEdit, Qt::LeftButton);
    EXPECT_EQ(question.text, core::SetupModel::keepQuestion("/data"));
    EXPECT_EQ(inst.listFile(), list);

    grid->clearSelection();
    grid->setRangeSelected(QTableWidgetSelectionRange(1, 0, 1, 2), true);
    // The grid's "Keep in the list" action is found by object name. Triggered on row 1 alone, it
    // puts "/data" with an empty name and the alert 300 ahead of the existing line. Only that row
    // loses its italic font.
    QAction* keep = grid->findChild<QAction*>("gridKeep");
    ASSERT_NE(keep, nullptr);
    keep->trigger();
    EXPECT_EQ(inst.listFile(), "\"/data{CR}{CR}300\"\r\n" + list);
    EXPECT_FALSE(form().Grid1->item(1, 0)->font().italic());
    EXPECT_TRUE(form().Grid1->item(0, 0)->font().italic());
    // `mounts` is a local that dies before the fixture's installation, so the environment must not
    // keep pointing at it.
    inst.env.env().setMounts(nullptr);
}

TEST_F(SetupWindowTest, EditAndDeleteWithNoResourceInTheCurrentRowSaySoAndChangeNothing) {
    inst.writeList({"/a{CR}A{CR}1", "/b{CR}B{CR}2"});
    const QByteArray before = inst.listFile();
    open();
    window->actions().Timer1_Timer();
    window->show();
    QTableWidget* grid = form().Grid1;
    const struct {
        const char* state;
        int row;  // -1: no current row, as for a mouse user who never clicked the grid
    } states[] = {{"no current row", -1}, {"a row below the resources", 5}};
    const struct {
        const char* action;
        std::function<void()> run;
    } actions[] = {
        {"=", [&] { QTest::mouseClick(form().btnEdit, Qt::LeftButton); }},
        {"-", [&] { QTest::mouseClick(form().btnDelete, Qt::LeftButton); }},
        {"Enter in the grid", [&] { QTest::keyClick(grid, Qt::Key_Return); }},
        {"Delete in the grid", [&] { QTest::keyClick(grid, Qt::Key_Delete); }},
    };
    for (const auto& s : states) {
        for (const auto& a : actions) {
            SCOPED_TRACE(std::string(s.state) + ", " + a.action);
            // An invalid index clears the current cell, so currentRow() reads -1.
            if (s.row < 0)
                grid->setCurrentIndex(QModelIndex());
            else
                grid->setCurrentCell(s.row, 0);
            ASSERT_EQ(grid->currentRow(), s.row);
            QString kind, title, text;
            // The handler runs when a modal dialog opens. It records the dialog's class, title and
            // message, then rejects it so the blocking call in `a.run()` returns.
            whenModalOpen<QDialog>([&](QDialog& d) {
                kind = QString::fromLatin1(d.metaObject()->className());
                title = d.windowTitle();
                if (auto* box = qobject_cast<QMessageBox*>(&d)) text = box->text();
                d.reject();
            });
            a.run();
            // The class check makes sure no edit dialog opened in place of the message box.
            EXPECT_EQ(kind, "QMessageBox");
            EXPECT_EQ(title, "Torvalen");
            EXPECT_EQ(text, "No resource is selected. Click the resource in the list first.");
            EXPECT_EQ(ctx().Resources.count(), 2);
            EXPECT_EQ(inst.listFile(), before);
        }
    }
}

TEST_F(SetupWindowTest, NothingIsActedOnThatTheUserDidNotSelect) {
    // Taking the focus (at the start, and with "-" and ">") makes the grid's first row its
    // current row; with nothing selected, "-", "=" and Delete still act on nothing.
    const struct {
        const char* name;
        QStringList keys;
    } cases[] = {
        {"- -", {"-", "-"}},
        {"> =", {">", "="}},
        {"> -", {">", "-"}},
        {"- Delete", {"-", "Delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inst.writeList({"/{CR}Root{CR}1", "/srv{CR}Srv{CR}2"});
        const QByteArray before = inst.listFile();
        open();
        window->actions().Timer1_Timer();
        // The window is shown through ShowSetupWindow, then the test waits until it is exposed,
        // because the focus check below needs a mapped window.
        window->ShowSetupWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(QApplication::focusWidget(), form().Grid1);  // where the work is
        for (const QString& key : c.keys) {
            QString text;
            // Poll opens no message box here, so no handler is armed for it.
            if (key != ">") {
                whenModalOpen<QDialog>([&](QDialog& d) {
                    if (auto* box = qobject_cast<QMessageBox*>(&d)) text = box->text();
                    d.reject();
                });
            }
            if (key == "-") QTest::mouseClick(form().btnDelete, Qt::LeftButton);
            if (key == "=") QTest::mouseClick(form().btnEdit, Qt::LeftButton);
            if (key == ">") QTest::mouseClick(form().btnPoll, Qt::LeftButton);
            if (key == "Delete") QTest::keyClick(form().Grid1, Qt::Key_Delete);
            if (key != ">") {
                // Each "-", "=" and Delete shows the no-selection message, although the grid has a
                // current row after taking the focus.
                EXPECT_EQ(text, core::SetupModel::noSelectionText()) << key.toStdString();
            }
        }
        EXPECT_EQ(ctx().Resources.count(), 2);
        EXPECT_EQ(inst.listFile(), before);
        window.reset();
    }
}

TEST_F(SetupWindowTest, GridDoubleClickAndKeysReachEditAddAndDelete) {
    inst.writeList({"/a{CR}A{CR}1", "/b{CR}B{CR}2"});
    open();
    window->actions().Timer1_Timer();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTableWidget* grid = form().Grid1;
    // The centre of row 1's first cell, in viewport coordinates, is where the mouse events go.
    const QPoint rowOne = grid->visualRect(grid->model()->index(1, 0)).center();
    const struct {
        const char* action;
        std::function<void()> run;
        const char* kind;
        const char* title;
        const char* shown;  // the edit dialog's path, or the message box's text
    } cases[] = {
        {"double-click on row 1",
         [&] {
             // The single click makes row 1 the current row before the double-click.
             QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rowOne);
             QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, rowOne);
         },
         "torvalen::ui::addedit", "Edit", "/b"},
        {"Enter on row 1",
         [&] {
             // Here setCurrentCell is called without NoUpdate, so it follows the view's selection
             // mode and can select the cell, unlike the earlier cases.
             grid->setCurrentCell(1, 0);
             QTest::keyClick(grid, Qt::Key_Return);
         },
         "torvalen::ui::addedit", "Edit", "/b"},
        {"Insert", [&] { QTest::keyClick(grid, Qt::Key_Insert); }, "torvalen::ui::addedit",
         "Add new UNC", ""},
        {"Delete on row 0",
         [&] {
             grid->setCurrentCell(0, 0);
             QTest::keyClick(grid, Qt::Key_Delete);
         },
         "QMessageBox", "Delete???", "Delete 1 resources?\n\n/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        QString kind, title, shown;
        whenModalOpen<QDialog>([&](QDialog& d) {
            kind = QString::fromLatin1(d.metaObject()->className());
            title = d.windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(&d)) shown = box->text();
            // For the edit dialog the recorded value is its path box, "/b" for grid row 1.
            if (auto* edit = qobject_cast<ui::addedit*>(&d)) shown = edit->form().txtUNC->text();
            d.reject();
        });
        c.run();
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(shown, c.shown);
        // Every dialog is rejected, so both resources survive all four cases.
        EXPECT_EQ(ctx().Resources.count(), 2);
    }
}

TEST_F(SetupWindowTest, PollNowSavesAndMeasuresEveryResourceAtOnce) {
    // A 64 MiB tmpfs. Nothing is written to it, so its measured free space is expected to be 64.
    TmpfsVolume volume(64ull * 1024 * 1024);
    ASSERT_TRUE(volume.ok());
    inst.writeList({volume.path() + "{CR}Data{CR}10", "/missing/folder{CR}Gone{CR}5"});
    open();
    window->actions().Timer1_Timer();
    window->show();
    // The volume is in grid row 1 and /missing/folder in row 0, the same order the saved file
    // starts with.
    EXPECT_EQ(row(1), QStringList({volume.path(), "", "10"}));  // not measured yet
    form().txtInterval->setFocus();
    form().txtInterval->selectAll();
    // "45" is typed but the focus never leaves the box. Poll still saves 45, so Poll takes the
    // box's current text itself.
    QTest::keyClicks(form().txtInterval, "45");
    QTest::mouseClick(form().btnPoll, Qt::LeftButton);
    // Measured: the volume's 64 free MB; the missing folder stays empty (in alert).
    EXPECT_EQ(row(0), QStringList({"/missing/folder", "", "5"}));
    EXPECT_EQ(row(1), QStringList({volume.path(), "64", "10"}));
    // Saved first: the interval typed and the list.
    EXPECT_EQ(inst.setting("PollInterval"), "45");
    EXPECT_TRUE(inst.listFile().startsWith("\"/missing/folder{CR}Gone{CR}5\"\r\n"));
}

TEST_F(SetupWindowTest, NumberBoxesFilterKeysAndShowWhatWillBeSaved) {
    // The settings are written before open(), so the loaded configuration and the boxes start from
    // these values.
    ctx().settings.SettingWrite("TORVALEN", "PollInterval", 60);
    ctx().settings.SettingWrite("TORVALEN", "WebPort", 8080);
    ctx().settings.SettingWrite("TORVALEN", "NetPort", 8111);
    ctx().settings.SettingWrite("TORVALEN", "DefAlertValue", 250);
    open();
    window->show();
    window->activateWindow();
    // The test waits for the window to be active so that key clicks reach the focused box.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QLineEdit* alert = form().txtDefaultAlertLevel;
    EXPECT_EQ(alert->text(), "250");

    // Only digits, "%" and backspace reach the default alert level.
    alert->setFocus();
    alert->selectAll();
    // From "1a-2 .%x3" only 1, 2, % and 3 get through, giving "12%3".
    QTest::keyClicks(alert, "1a-2 .%x3");
    EXPECT_EQ(alert->text(), "12%3");
    QTest::keyClick(alert, Qt::Key_Backspace);
    EXPECT_EQ(alert->text(), "12%");
    // Pasting is no typed digit: digits on the clipboard do not reach the box either.
    QGuiApplication::clipboard()->setText("987");
    ASSERT_EQ(QGuiApplication::clipboard()->text(), "987");
    QTest::keyClick(alert, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(alert->text(), "12%");

    // A text that does not fit keeps the previous value, and the box shows it again.
    const struct {
        QLineEdit* box;
        const char* typed;
        QString shown;
        std::function<qint32()> value;
    } cases[] = {
        {form().txtInterval, "99999", "9999", [this] { return ctx().config.PollInterval; }},
        {form().txtInterval, "45", "45", [this] { return ctx().config.PollInterval; }},
        {form().txtWebPort, "70000", "8080", [this] { return ctx().config.WebPort; }},
        {form().txtWebPort, "8081", "8081", [this] { return ctx().config.WebPort; }},
        {form().txtNetPort, "32768", "8111", [this] { return ctx().config.NetPort; }},
        {form().txtNetPort, "8112", "8112", [this] { return ctx().config.NetPort; }},
        {alert, "25%", "250", [this] { return ctx().config.DefAlertValue; }},
        {alert, "", "250", [this] { return ctx().config.DefAlertValue; }},
        {alert, "3000000000", "250", [this] { return ctx().config.DefAlertValue; }},
        {alert, "300", "300", [this] { return ctx().config.DefAlertValue; }},
    };
    for (const auto& c : cases) {
        c.box->setFocus();
        c.box->selectAll();
        // selectAll followed by Backspace empties the box, so the typed text replaces the old
        // value instead of inserting into it.
        QTest::keyClick(c.box, Qt::Key_Backspace);
        QTest::keyClicks(c.box, c.typed);
        // Focusing cmdOK moves the focus off `c.box` at the first step. That focus-out is what
        // validates the typed text.
        focusInAndOut(form().cmdOK);
        EXPECT_EQ(c.box->text(), c.shown) << c.typed;
        // The configuration already holds the new value after focus-out, before OK is pressed.
        EXPECT_EQ(QString::number(c.value()), c.shown) << c.typed;
    }

    // The alert type changes when the focus leaves the option.
    EXPECT_FALSE(ctx().config.DefAlertMB);
    window->optDefAlerttype(0)->setFocus();
    // Space checks the option at once, but DefAlertMB stays false until the focus leaves the
    // option.
    QTest::keyClick(window->optDefAlerttype(0), Qt::Key_Space);
    EXPECT_TRUE(window->optDefAlerttype(0)->isChecked());
    EXPECT_FALSE(ctx().config.DefAlertMB);
    form().cmdOK->setFocus();
    QApplication::processEvents();
    EXPECT_TRUE(ctx().config.DefAlertMB);

    // OK saves what is shown and ends the program.
    QTest::mouseClick(form().cmdOK, Qt::LeftButton);
    // OK fires the on-closed callback once and writes every value shown. The list file is created
    // even though no resource was added.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(inst.setting("PollInterval"), "45");
    EXPECT_EQ(inst.setting("WebPort"), "8081");
    EXPECT_EQ(inst.setting("NetPort"), "8112");
    EXPECT_EQ(inst.setting("DefAlertValue"), "300");
    EXPECT_EQ(inst.setting("DefAlertMB"), "True");
    EXPECT_TRUE(QFile::exists(inst.path("Torvalen.unc")));
}

TEST_F(SetupWindowTest, ClosingWithoutOkSavesNothing) {
    open();
    window->show();
    form().txtWebPort->setFocus();
    form().txtWebPort->selectAll();
    // The typed "9090" never leaves the box, and close() is not OK.
    QTest::keyClicks(form().txtWebPort, "9090");
    window->close();
    EXPECT_EQ(closed, 1);
    // The setting stays unwritten and no list file appears, though the callback still fired once.
    EXPECT_EQ(inst.setting("WebPort"), "");
    EXPECT_FALSE(QFile::exists(inst.path("Torvalen.unc")));
}

TEST_F(SetupWindowTest, KeyboardReachesEveryControlInOrder) {
    open();
    window->actions().Timer1_Timer();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const QList<QWidget*> expected = {
        form().cmdInstall,
        form().cmdState,
        form().btnPoll,
        form().txtInterval,
        form().txtWebPort,
        form().txtNetPort,
        form().txtDefaultAlertLevel,
        window->optDefAlerttype(0),  // one stop for the pair; the arrow keys choose
        form().cmdConfigEmail,
        form().btnAdd,
        form().btnEdit,
        form().btnDelete,
        form().cmdURLBrowse,
        form().Grid1,
        form().lblStatus,
        form().cmdAgentSettings,
        form().cmdOK};
    // Starting from cmdInstall, each Tab is sent to whichever widget holds the focus. The focus
    // must then land on the next entry of `expected`.
    form().cmdInstall->setFocus();
    for (int i = 1; i < expected.size(); ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected.at(i))
            << i << " "
            << (QApplication::focusWidget()
                    ? QApplication::focusWidget()->objectName().toStdString()
                    : "none");
    }
    QStringList items;
    for (QAction* a : window->ServiceMenu().actions())
        items << a->text();
    // The state menu's items carry accelerators, each its own letter.
    EXPECT_EQ(items, QStringList({"&Start", "&Pause", "&Continue", "S&top"}));
}

}  // namespace
