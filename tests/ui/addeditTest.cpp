// The resource edit dialog through its real widgets: add and edit, the closing steps that
// save, the alert box's keys and the Test button on real and unreachable volumes.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "tests/ui/UiTestSupport.h"
#include "ui/addedit.h"
#include "ui/frmSetup.h"
#include "ui_addedit.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

class EditDialogTest : public ::testing::Test {
protected:
    EditDialogTest() {
        inst.writeList({"/srv/a{CR}First{CR}100", "/srv/b{CR}Second{CR}200"});
        ctx().config.ConfigLoad();
        window = std::make_unique<ui::frmSetup>(*inst.parts);
    }
    core::AgentContext& ctx() { return inst.parts->ctx; }
    // Opens the dialog from the setup window's button and runs `step` in it once it is open.
    void openWith(QPushButton* button, std::function<void(ui::addedit&)> step) {
        whenModalOpen<ui::addedit>(std::move(step));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    Installation inst;
    std::unique_ptr<ui::frmSetup> window;
};

TEST_F(EditDialogTest, AddPrefillsTheDefaultAlertOnlyWhenItIsInMegabytes) {
    const struct {
        bool defAlertMB;
        QString shown;
        QString path;  // distinct paths: a save merges entries by path
    } cases[] = {{true, "500", "/srv/new"}, {false, "0", "/srv/new2"}};
    for (const auto& c : cases) {
        ctx().config.DefAlertMB = c.defAlertMB;
        ctx().config.DefAlertValue = 500;
        QString caption, alert, unc;
        openWith(window->form().btnAdd, [&](ui::addedit& d) {
            caption = d.windowTitle();
            alert = d.form().txtAlert->text();
            unc = d.form().txtUNC->text();
            QTest::keyClicks(d.form().txtUNC, c.path);
            QTest::keyClicks(d.form().txtDescription, "New one");
            QTest::mouseClick(d.form().cmdOK, Qt::LeftButton);
        });
        EXPECT_EQ(caption, "Add new UNC");
        EXPECT_EQ(alert, c.shown);
        EXPECT_EQ(unc, "");
    }
    // Both added, sorted, saved to disk; the grid shows them.
    EXPECT_EQ(inst.listFile(),
              "\"/srv/a{CR}First{CR}100\"\r\n\"/srv/b{CR}Second{CR}200\"\r\n"
              "\"/srv/new{CR}New one{CR}500\"\r\n\"/srv/new2{CR}New one{CR}0\"\r\n");
    EXPECT_EQ(window->windowTitle(), "Torvalen (4 monitored resources)");
    EXPECT_EQ(inst.setting("DefAlertValue"), "500");
}

TEST_F(EditDialogTest, EditKeepsTheOldPathWhenTheBoxIsEmptiedAndNeverTakesTheDefault) {
    ctx().config.DefAlertMB = true;
    ctx().config.DefAlertValue = 999;
    window->form().Grid1->setCurrentCell(1, 0);
    QString alert;
    openWith(window->form().btnEdit, [&](ui::addedit& d) {
        EXPECT_EQ(d.windowTitle(), "Edit");
        EXPECT_EQ(d.form().txtUNC->text(), "/srv/b");
        alert = d.form().txtAlert->text();
        d.form().txtUNC->clear();
        d.form().txtDescription->setText("Renamed");
        d.form().txtAlert->selectAll();
        QTest::keyClicks(d.form().txtAlert, "250");
        // Enter presses OK, the default button.
        QTest::keyClick(d.form().txtAlert, Qt::Key_Return);
    });
    EXPECT_EQ(alert, "200");
    EXPECT_EQ(inst.listFile(), "\"/srv/a{CR}First{CR}100\"\r\n\"/srv/b{CR}Renamed{CR}250\"\r\n");
}

TEST_F(EditDialogTest, CancelAndEscapeChangeNothingButStillSave) {
    // A setting edited in the window but not saved yet is saved by the dialog's closing.
    ctx().setup.setTxtWebPort("8081");
    openWith(window->form().btnAdd, [](ui::addedit& d) {
        QTest::keyClicks(d.form().txtUNC, "/srv/never");
        QTest::mouseClick(d.form().btnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(inst.setting("WebPort"), "8081");
    EXPECT_EQ(inst.listFile(), "\"/srv/a{CR}First{CR}100\"\r\n\"/srv/b{CR}Second{CR}200\"\r\n");
    ctx().setup.setTxtWebPort("8082");
    openWith(window->form().btnAdd, [](ui::addedit& d) {
        QTest::keyClicks(d.form().txtUNC, "/srv/never");
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    EXPECT_EQ(inst.setting("WebPort"), "8082");
    EXPECT_EQ(ctx().Resources.count(), 2);

    // An index beyond the table closes the dialog unshown, and still saves.
    ctx().setup.setTxtWebPort("8083");
    ui::addedit beyond(*inst.parts);
    beyond.Init("Edit", 21);
    EXPECT_FALSE(beyond.isVisible());
    EXPECT_EQ(inst.setting("WebPort"), "8083");
}

TEST_F(EditDialogTest, AlertBoxTakesDigitsOnlyAndKeepsANumberThatFits) {
    ui::addedit d(*inst.parts);
    ASSERT_TRUE(d.prepare("Add new UNC", 0));
    d.show();
    QLineEdit* alert = d.form().txtAlert;
    alert->setFocus();
    alert->selectAll();
    QTest::keyClicks(alert, "1a-2.x3");
    EXPECT_EQ(alert->text(), "123");
    QTest::keyClick(alert, Qt::Key_Backspace);
    EXPECT_EQ(alert->text(), "12");
    QGuiApplication::clipboard()->setText("987");
    ASSERT_EQ(QGuiApplication::clipboard()->text(), "987");
    QTest::keyClick(alert, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(alert->text(), "12");
    EXPECT_EQ(d.alertNumber(), 12);
    alert->setText("");
    EXPECT_EQ(d.alertNumber(), 0);
    alert->setText("4321");
    EXPECT_EQ(d.alertNumber(), 4321);
    alert->setText("99999999999");  // pasted by other means: beyond 32 bits
    EXPECT_EQ(d.alertNumber(), 4321);
    EXPECT_EQ(alert->text(), "4321");
    alert->setText("2147483647");
    EXPECT_EQ(d.alertNumber(), 2147483647);
    d.reject();
}

TEST_F(EditDialogTest, TestResultTextUsesTheLocalesThousandsSeparator) {
    EXPECT_EQ(ui::addedit::testResultText(-1), "Connection error.");
    EXPECT_EQ(ui::addedit::testResultText(1234567, QLocale::c()), "  1,234,567 Mb Free");
    EXPECT_EQ(ui::addedit::testResultText(0, QLocale::c()), "  0 Mb Free");
    EXPECT_EQ(ui::addedit::testResultText(1234567, QLocale(QLocale::German, QLocale::Germany)),
              "  1.234.567 Mb Free");
}

TEST_F(EditDialogTest, TestButtonMeasuresTheTypedPath) {
    TmpfsVolume volume(2048ull * 1024 * 1024);
    ASSERT_TRUE(volume.ok());
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        QString path;
        QString text;
    } cases[] = {
        {volume.path(), "  2,048 Mb Free"},
        {inst.path("missing/folder"), "Connection error."},
    };
    for (const auto& c : cases) {
        SeenBox box;
        QString uncAfter;
        openWith(window->form().btnAdd, [&](ui::addedit& d) {
            d.form().txtUNC->setText(c.path);
            answerNextBox(QMessageBox::Ok, &box);
            QTest::mouseClick(d.form().cmdTest, Qt::LeftButton);
            uncAfter = d.form().txtUNC->text();
            d.reject();  // the dialog stayed open
        });
        ASSERT_TRUE(box.shown) << c.path.toStdString();
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.title, "Torvalen");
        EXPECT_EQ(box.buttons, QMessageBox::Ok);
        EXPECT_EQ(uncAfter, c.path);
    }
    EXPECT_EQ(ctx().Resources.count(), 2);  // nothing stored by the test
    QLocale::setDefault(before);
}

TEST_F(EditDialogTest, TestOnAStuckPathKeepsTheDialogAliveAndTimesOut) {
    FakeVolumes volumes;
    volumes.block("\\\\stuck\\share");
    inst.env.env().setVolumes(&volumes);
    ctx().probe.setTimeoutMs(1500);
    SeenBox box;
    int ticks = 0;
    bool busyCursor = false;
    openWith(window->form().btnAdd, [&](ui::addedit& d) {
        d.form().txtUNC->setText("\\\\stuck\\share");
        // While the probe waits, timers still fire: the dialog is not frozen.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            if (QApplication::overrideCursor() &&
                QApplication::overrideCursor()->shape() == Qt::WaitCursor)
                busyCursor = d.isTesting();
        });
        ticker.start(100);
        answerNextBox(QMessageBox::Ok, &box);
        QTest::mouseClick(d.form().cmdTest, Qt::LeftButton);
        ticker.stop();
        d.reject();
    });
    volumes.release();
    inst.env.env().setVolumes(nullptr);
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.text, "Connection error.");
    EXPECT_GE(ticks, 5);
    EXPECT_TRUE(busyCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
