// Every window painted as the screen shows it: no frame draws its border or caption into a
// control placed inside it, and every check box shows its whole square. A comparison of
// rectangles cannot see either; the pixels can.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtMath>

#include "mail/MailSubsystem.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/addedit.h"
#include "ui/frmAgentSettings.h"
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

// The edges of every framed control of `window` (scroll areas such as the status box, the grid
// and the tree, and text boxes), as the window paints them at `ratio` device pixels per pixel:
// each edge is a line of pixels darker than both the control's inside and the window around
// it, in one of the two device rows (or columns) at that edge.
void expectEveryEdgeDrawn(QWidget& window, qreal ratio) {
    QImage image((QSizeF(window.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(window.palette().color(QPalette::Window));
    window.render(&image);
    QList<QWidget*> framed;
    for (QFrame* f : window.findChildren<QFrame*>()) {
        if (f->frameShape() != QFrame::NoFrame && f->frameWidth() > 0 && f->isVisible() &&
            qobject_cast<QAbstractScrollArea*>(f))
            framed << f;
    }
    for (QLineEdit* e : window.findChildren<QLineEdit*>()) {
        if (e->hasFrame() && e->isVisible() && e->window() == &window) framed << e;
    }
    ASSERT_FALSE(framed.isEmpty());
    for (QWidget* w : framed) {
        SCOPED_TRACE(w->objectName().toStdString());
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        // The device pixels inside the control.
        const int left = qCeil(r.left() * ratio), top = qCeil(r.top() * ratio);
        const int right = qFloor((r.right() + 1) * ratio) - 1;
        const int bottom = qFloor((r.bottom() + 1) * ratio) - 1;
        const int threshold = qMin(qGray(w->palette().color(w->backgroundRole()).rgb()),
                                   qGray(window.palette().color(QPalette::Window).rgb())) -
                              12;
        const auto dark = [&](int x, int y) { return qGray(image.pixel(x, y)) < threshold; };
        const auto rowDrawn = [&](int y) {
            int n = 0;
            for (int x = left + 3; x <= right - 3; ++x)
                n += dark(x, y);
            return n >= (right - left - 5) * 3 / 4;
        };
        const auto columnDrawn = [&](int x) {
            int n = 0;
            for (int y = top + 3; y <= bottom - 3; ++y)
                n += dark(x, y);
            return n >= (bottom - top - 5) * 3 / 4;
        };
        EXPECT_TRUE(rowDrawn(top) || rowDrawn(top + 1)) << "top edge";
        EXPECT_TRUE(rowDrawn(bottom) || rowDrawn(bottom - 1)) << "bottom edge";
        EXPECT_TRUE(columnDrawn(left) || columnDrawn(left + 1)) << "left edge";
        EXPECT_TRUE(columnDrawn(right) || columnDrawn(right - 1)) << "right edge";
    }
}

TEST(PaintingTest, EveryFramedControlShowsItsEdgesAt96And120Dpi) {
    Installation inst;
    core::AgentContext& ctx = inst.parts->ctx;
    ctx.config.ConfigLoad();
    ui::frmSetup setup(*inst.parts);
    ui::addedit edit(*inst.parts);
    ui::SMTPSettingsDialog mail(inst.parts->mail.client().form());
    ui::frmURLBrowser browser(ctx);
    ui::frmAgentSettings agent(ctx);
    const struct {
        const char* name;
        QWidget* window;
    } windows[] = {{"setup", &setup},
                   {"edit", &edit},
                   {"mail", &mail},
                   {"browser", &browser},
                   {"agent settings", &agent}};
    // 96 dpi, and 120 dpi as a desktop with Xft.dpi 120 shows the windows.
    for (const qreal ratio : {1.0, 1.25}) {
        for (const auto& w : windows) {
            SCOPED_TRACE(std::string(w.name) + " at " + std::to_string(qRound(96 * ratio)) +
                         " dpi");
            w.window->show();
            expectEveryEdgeDrawn(*w.window, ratio);
        }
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
    ui::frmAgentSettings agent(ctx);
    const struct {
        const char* name;
        QWidget* window;
    } windows[] = {{"setup", &setup},
                   {"edit", &edit},
                   {"mail", &mail},
                   {"browser", &browser},
                   {"agent settings", &agent}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        w.window->show();
        expectFramesClearOfControls(*w.window);
        expectCheckBoxesWhole(*w.window);
    }
}

}  // namespace
