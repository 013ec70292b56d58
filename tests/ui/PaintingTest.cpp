// Every window painted as the screen shows it: no frame draws its border or caption into a
// control placed inside it, and every check box shows its whole square. A comparison of
// rectangles cannot see either; the pixels can.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>

#include "mail/MailSubsystem.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/addedit.h"
#include "ui/frmSetup.h"
#include "ui/frmURLBrowser.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

// What `w` paints itself, without its children, on a transparent ground.
QImage ownPaint(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Pixels of a frame's own paint that are neither transparent nor its background: its border
// lines and its caption.
bool framePixel(const QImage& image, int x, int y, QRgb background) {
    const QRgb p = image.pixel(x, y);
    return qAlpha(p) != 0 && (p | 0xff000000) != (background | 0xff000000);
}

// The frames of `window`: no pixel of a frame's border or caption lies inside a control in it,
// and the border is there at all (a frame that paints nothing would pass otherwise).
void expectFramesClearOfControls(QWidget& window) {
    const QList<QGroupBox*> frames = window.findChildren<QGroupBox*>();
    for (QGroupBox* frame : frames) {
        SCOPED_TRACE(frame->objectName().toStdString());
        const QImage image = ownPaint(frame);
        const QRgb background = frame->palette().color(frame->backgroundRole()).rgb();
        int lineRows = 0;  // rows painted across most of the width: the top and bottom lines
        for (int y = 0; y < image.height(); ++y) {
            int painted = 0;
            for (int x = 0; x < image.width(); ++x)
                painted += framePixel(image, x, y, background);
            if (painted > image.width() * 3 / 4) ++lineRows;
        }
        EXPECT_GE(lineRows, 2);
        for (QWidget* control : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (control->isHidden()) continue;
            const QRect r = control->geometry().intersected(image.rect());
            int inside = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    inside += framePixel(image, x, y, background);
            EXPECT_EQ(inside, 0) << control->objectName().toStdString() << " at " << r.x() << ","
                                 << r.y() << " " << r.width() << "x" << r.height();
        }
    }
}

// The check boxes of `window`: the square lies inside the box, and its bottom edge is drawn as
// fully as its top edge.
void expectCheckBoxesWhole(QWidget& window) {
    for (QCheckBox* check : window.findChildren<QCheckBox*>()) {
        SCOPED_TRACE(check->objectName().toStdString());
        QStyleOptionButton option;
        option.initFrom(check);
        option.text = check->text();
        const QRect square =
            check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
        EXPECT_TRUE(check->rect().contains(square))
            << square.x() << "," << square.y() << " " << square.width() << "x" << square.height()
            << " in a box " << check->height() << " high";
        const QImage image = ownPaint(check);
        const auto paintedInRow = [&](int y) {
            int n = 0;
            for (int x = square.left(); x <= square.right(); ++x)
                n += image.rect().contains(x, y) && qAlpha(image.pixel(x, y)) != 0;
            return n;
        };
        const int top = paintedInRow(square.top());
        EXPECT_GT(top, square.width() / 2);
        EXPECT_GE(paintedInRow(square.bottom()), top);
    }
}

TEST(PaintingTest, FramesLeaveTheirControlsClearAndCheckBoxesAreWhole) {
    Installation inst;
    core::AgentContext& ctx = inst.parts->ctx;
    ctx.config.ConfigLoad();
    ui::frmSetup setup(*inst.parts);
    ui::addedit edit(*inst.parts);
    ui::SMTPSettingsDialog mail(inst.parts->mail.client().form());
    ui::frmURLBrowser browser(ctx);
    const struct {
        const char* name;
        QWidget* window;
    } windows[] = {{"setup", &setup}, {"edit", &edit}, {"mail", &mail}, {"browser", &browser}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        w.window->show();
        expectFramesClearOfControls(*w.window);
        expectCheckBoxesWhole(*w.window);
    }
}

}  // namespace
