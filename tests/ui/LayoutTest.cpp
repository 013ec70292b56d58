// Every control of the setup window and the resource edit dialog where the layout in twips
// puts it, at 15 twips a pixel.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "tests/ui/UiTestSupport.h"
#include "ui/FormUnits.h"
#include "ui/addedit.h"
#include "ui/frmSetup.h"
#include "ui/frmURLBrowser.h"
#include "ui_addedit.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

// One expected placement from the layout, in twips. A width or height of -1 leaves that size
// unchecked, or checked only against the text, while the position is still compared.
struct Place {
    const char* name;
    int left, top, width, height;  // twips; a width or height of -1: sized to its text
};

// Checks each control's place (relative to its frame for controls in a frame).
void expectPlaces(QWidget& window, const std::vector<Place>& places) {
    // findChild searches all descendants, so controls inside frames are found by name too. pos()
    // is relative to the parent widget, which is why frame children carry frame-relative
    // coordinates in the tables.
    for (const Place& p : places) {
        QWidget* w = window.findChild<QWidget*>(QString::fromLatin1(p.name));
        // An ASSERT inside a void helper returns from expectPlaces only, so the places after a
        // missing control go unchecked while the calling test carries on.
        ASSERT_NE(w, nullptr) << p.name;
        // qMax keeps a -1 size out of the twips conversion; for that dimension the converted value
        // is never compared.
        const QRect want = ui::twipsRect(p.left, p.top, qMax(p.width, 0), qMax(p.height, 0));
        EXPECT_EQ(w->pos(), want.topLeft()) << p.name;
        if (p.width >= 0) {
            // A label is wider only when its text would not fit otherwise.
            int width = want.width();
            // The expected width becomes the larger of the layout width and the label's text
            // advance. For example, 1095 twips is 73 pixels at 15 twips a pixel; a label whose
            // text needs 80 pixels is expected at 80.
            if (auto* label = qobject_cast<QLabel*>(w))
                width = qMax(width, QFontMetrics(label->font()).horizontalAdvance(label->text()));
            EXPECT_EQ(w->width(), width) << p.name;
        }
        if (p.height >= 0) {
            // Heights get no text allowance: they must equal the layout exactly.
            EXPECT_EQ(w->height(), want.height()) << p.name;
        }
    }
}

// No caption is cut off: every label's and button's text fits inside it.
void expectTextsFit(QWidget& window) {
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // Labels with no text, such as the browser's Label2, are skipped because there is nothing
        // to cut off.
        if (label->text().isEmpty()) continue;
        const QFontMetrics m(label->font());
        EXPECT_LE(m.horizontalAdvance(label->text()), label->width())
            << label->objectName().toStdString();
        // Two pixels of slack let a label set a little shorter than the font's full line height
        // still pass.
        EXPECT_LE(m.height(), label->height() + 2) << label->objectName().toStdString();
    }
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        const QFontMetrics m(button->font());
        // Four pixels are kept free for the button's own frame, so text that touches the edges
        // still fails.
        EXPECT_LE(m.horizontalAdvance(button->text()), button->width() - 4)
            << button->objectName().toStdString();
    }
}

// The window reads the loaded configuration while it is built, so ConfigLoad must run before the
// constructor.
TEST(LayoutTest, SetupWindowMatchesItsLayout) {
    Installation inst;
    inst.parts->ctx.config.ConfigLoad();
    ui::frmSetup window(*inst.parts);
    // 9885 by 5595 twips is 659 by 373 pixels at 15 twips a pixel.
    EXPECT_EQ(window.size(), ui::twipsRect(0, 0, 9885, 5595).size());
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());  // fixed border
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    expectPlaces(window, {
                             {"Picture1", 90, 45, 1800, 450},
                             {"Frame1", 360, 45, 4515, 735},
                             {"lblProduct", 1650, 270, -1, -1},
                             {"PC", 3840, -30, 1155, 465},
                             {"Label1", 75, 885, 1215, 255},
                             {"svcName", 1275, 885, 2325, 255},
                             {"cmdInstall", 3705, 885, 1215, 255},
                             {"Label4", 75, 1125, 1215, 255},
                             {"dspName", 1275, 1125, 2325, 255},
                             {"cmdState", 3705, 1125, 1215, 255},
                             {"Frame2", 90, 1530, 4785, 675},
                             {"btnPoll", 120, 240, 255, 255},
                             {"Label7", 840, 240, 1095, 255},
                             {"txtInterval", 2040, 240, 1215, 285},
                             {"Label8", 3360, 240, 495, 255},
                             {"Frame3", 90, 2250, 4785, 1500},
                             {"Label6", 990, 180, 945, 255},
                             {"txtWebPort", 2040, 180, 1215, 285},
                             {"Label9", 480, 510, 1455, 255},
                             {"txtNetPort", 2040, 510, 1215, 285},
                             {"Label10", 48, 864, 1884, 252},
                             {"txtDefaultAlertLevel", 2040, 864, 1215, 285},
                             {"optDefAlerttype_0", 3348, 864, 624, 300},
                             {"optDefAlerttype_1", 3996, 864, 588, 300},
                             {"cmdConfigEmail", 2040, 1188, 1230, 240},
                             {"lblStatus", 90, 3816, 4785, 1332},
                             {"Label2", 5070, 60, 1095, 255},
                             {"btnAdd", 5865, 30, 255, 255},
                             {"btnEdit", 6120, 30, 255, 255},
                             {"btnDelete", 6372, 30, 255, 255},
                             {"cmdURLBrowse", 6624, 30, 255, 255},
                             {"Label3", 8040, 60, -1, -1},
                             {"Label5", 8760, 60, -1, -1},
                             {"Grid1", 5076, 300, 4692, 4860},
                             {"cmdOK", 8922, 5256, 840, 285},
                         });
    // form() exposes the generated Ui struct, so controls can be reached as typed members instead
    // of being looked up by name.
    Ui::frmSetup& f = window.form();
    // Controls inside a frame.
    for (QWidget* w : {static_cast<QWidget*>(f.btnPoll), static_cast<QWidget*>(f.txtInterval)})
        EXPECT_EQ(w->parentWidget(), f.Frame2);
    for (QWidget* w :
         {static_cast<QWidget*>(f.txtWebPort), static_cast<QWidget*>(f.cmdConfigEmail)})
        EXPECT_EQ(w->parentWidget(), f.Frame3);
    EXPECT_EQ(f.lblProduct->parentWidget(), f.Frame1);

    // Captions, tooltips, alignment, enabled state and fonts.
    const struct {
        QPushButton* button;
        const char* text;
        const char* tip;
    } buttons[] = {{f.btnPoll, ">", "Poll Now"},
                   {f.btnAdd, "+", "Add Resource"},
                   {f.btnEdit, "=", "Edit Resource"},
                   {f.btnDelete, "-", "Delete Resource"},
                   {f.cmdURLBrowse, "...", "Browse for Resource"},
                   {f.cmdOK, "OK", ""},
                   {f.cmdConfigEmail, "Config E-Mail", ""},
                   {f.cmdInstall, "Not Installed", ""}};
    for (const auto& b : buttons) {
        EXPECT_EQ(b.button->text(), b.text);
        // An empty tip means the button must have no tooltip at all.
        EXPECT_EQ(b.button->toolTip(), b.tip) << b.text;
    }
    EXPECT_FALSE(f.cmdState->isEnabled());
    for (QWidget* w : {static_cast<QWidget*>(f.Label7), static_cast<QWidget*>(f.Label6),
                       static_cast<QWidget*>(f.Label9), static_cast<QWidget*>(f.Label10)})
        EXPECT_TRUE(static_cast<QLabel*>(w)->alignment() & Qt::AlignRight)
            << w->objectName().toStdString();
    for (QLineEdit* e : {f.txtInterval, f.txtWebPort, f.txtNetPort, f.txtDefaultAlertLevel})
        EXPECT_TRUE(e->alignment() & Qt::AlignRight) << e->objectName().toStdString();
    EXPECT_TRUE(f.lblStatus->isReadOnly());
    EXPECT_EQ(f.Frame2->title(), "Polling");
    EXPECT_EQ(f.Frame3->title(), "Monitoring");
    const QFontInfo product(f.lblProduct->font());
    // QFontInfo reports the font actually resolved, not the one requested, so this checks that
    // Liberation Sans is present and in use.
    EXPECT_EQ(product.family(), "Liberation Sans");
    EXPECT_TRUE(product.bold());
    // The product caption is set larger than the 8.25-point application font the test main
    // installs.
    EXPECT_DOUBLE_EQ(f.lblProduct->font().pointSizeF(), 9.75);
    EXPECT_DOUBLE_EQ(f.btnAdd->font().pointSizeF(), 8.25);
    EXPECT_EQ(QFontInfo(f.Label1->font()).family(), "Liberation Sans");
    EXPECT_FALSE(f.Picture1->pixmap().isNull());

    // The grid: three columns of 3000 and 681 twips, 20 rows, no fixed rows or columns.
    EXPECT_EQ(f.Grid1->columnCount(), 3);
    EXPECT_EQ(f.Grid1->rowCount(), 20);
    // 3000 twips is 200 pixels. The other two columns go through the same conversion, so the test
    // does not depend on how 681 twips rounds.
    EXPECT_EQ(f.Grid1->columnWidth(0), ui::twipsToPixels(3000));
    EXPECT_EQ(f.Grid1->columnWidth(1), ui::twipsToPixels(681));
    EXPECT_EQ(f.Grid1->columnWidth(2), ui::twipsToPixels(681));
    // Hidden headers stand for the layout's lack of fixed rows and columns.
    EXPECT_FALSE(f.Grid1->horizontalHeader()->isVisible());
    EXPECT_FALSE(f.Grid1->verticalHeader()->isVisible());
    expectTextsFit(window);
}

TEST(LayoutTest, TheStoredDefaultAlertTypeIsTheOneOptionChecked) {
    const struct {
        const char* stored;
        bool megabytes;
    } cases[] = {{"True", true}, {"False", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // A fresh installation for each case keeps the first case's stored value from reaching the
        // second.
        Installation inst;
        // The value is written before ConfigLoad so that the load, and then the window, see it.
        inst.parts->ctx.settings.SettingWrite("TORVALEN", "DefAlertMB", QString(c.stored));
        inst.parts->ctx.config.ConfigLoad();
        ui::frmSetup window(*inst.parts);
        EXPECT_EQ(window.form().optDefAlerttype_0->isChecked(), c.megabytes);
        EXPECT_EQ(window.form().optDefAlerttype_1->isChecked(), !c.megabytes);
    }
}

TEST(LayoutTest, NetworkBrowserMatchesItsLayout) {
    Installation inst;
    // The browser takes only the context and no configuration is loaded, so its defaults come from
    // construction alone.
    ui::frmURLBrowser browser(inst.parts->ctx);
    EXPECT_EQ(browser.windowTitle(), "Browse");
    EXPECT_EQ(browser.size(), ui::twipsRect(0, 0, 4800, 5145).size());
    EXPECT_EQ(browser.minimumSize(), browser.maximumSize());
    // Qt::Tool spans several flag bits, including the Window bit, so a plain truth test would pass
    // for any window; all of its bits must be set.
    EXPECT_TRUE((browser.windowFlags() & Qt::Tool) == Qt::Tool);
    EXPECT_FALSE(browser.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(browser.windowFlags() & Qt::WindowMaximizeButtonHint);
    expectPlaces(browser, {
                              {"tvwNetwork", 0, 0, 4764, 4392},
                              {"chkAdminOnly", 144, 4500, 3900, 192},
                              {"Label2", 144, 4788, 3684, 228},
                              {"cmdOK", 4032, 4752, 696, 300},
                          });
    auto* tree = browser.findChild<QTreeWidget*>("tvwNetwork");
    auto* adminOnly = browser.findChild<QCheckBox*>("chkAdminOnly");
    auto* ok = browser.findChild<QPushButton*>("cmdOK");
    // One assert before any of the three pointers is dereferenced stops the test if a control is
    // missing.
    ASSERT_TRUE(tree && adminOnly && ok);
    EXPECT_EQ(adminOnly->text(), "Add admin shares only");
    EXPECT_FALSE(adminOnly->isChecked());
    EXPECT_EQ(ok->text(), "OK");
    // The label starts empty, which also makes expectTextsFit skip it.
    EXPECT_EQ(browser.findChild<QLabel*>("Label2")->text(), "");
    EXPECT_TRUE(tree->isHeaderHidden());
    // The tree in Arial 8.25 (shown in Liberation Sans), the rest in the windows' own font.
    const QFontInfo treeFont(tree->font());
    EXPECT_EQ(treeFont.family(), "Liberation Sans");
    EXPECT_DOUBLE_EQ(tree->font().pointSizeF(), 8.25);
    for (QWidget* w : {static_cast<QWidget*>(adminOnly), static_cast<QWidget*>(ok),
                       static_cast<QWidget*>(browser.findChild<QLabel*>("Label2"))}) {
        EXPECT_EQ(QFontInfo(w->font()).family(), "Liberation Sans")
            << w->objectName().toStdString();
        // The check box, button and label use the window's 8.25-point font, the same size as the
        // tree's explicit font.
        EXPECT_DOUBLE_EQ(w->font().pointSizeF(), 8.25) << w->objectName().toStdString();
    }
    expectTextsFit(browser);
}

TEST(LayoutTest, EditDialogMatchesItsLayout) {
    Installation inst;
    inst.parts->ctx.config.ConfigLoad();
    ui::addedit dialog(*inst.parts);
    EXPECT_EQ(dialog.size(), ui::twipsRect(0, 0, 3960, 1590).size());
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_TRUE((dialog.windowFlags() & Qt::Tool) == Qt::Tool);
    // The labels' heights are -1 and so unchecked; only their positions and widths are compared.
    expectPlaces(dialog, {
                             {"Label1", 45, 45, 855, -1},
                             {"txtUNC", 45, 285, 2895, 285},
                             {"Label2", 3045, 45, 735, -1},
                             {"txtAlert", 3060, 285, 855, 285},
                             {"Label3", 45, 630, 855, -1},
                             {"txtDescription", 45, 870, 3825, 285},
                             {"cmdOK", 45, 1260, 975, 255},
                             {"cmdTest", 1470, 1260, 975, 255},
                             {"btnCancel", 2895, 1260, 975, 255},
                         });
    Ui::addedit& f = dialog.form();
    EXPECT_EQ(f.Label1->text(), "Resource:");
    EXPECT_EQ(f.Label2->text(), "Alert Mb:");
    EXPECT_EQ(f.Label3->text(), "Description:");
    EXPECT_EQ(f.cmdOK->text(), "OK");
    EXPECT_EQ(f.cmdTest->text(), "Test");
    EXPECT_EQ(f.btnCancel->text(), "CANCEL");
    // As the default button, cmdOK is triggered by Return anywhere in the dialog.
    EXPECT_TRUE(f.cmdOK->isDefault());
    expectTextsFit(dialog);
}

}  // namespace
