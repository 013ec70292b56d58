/*
 * Restyles group boxes, check boxes and scroll-area frames. A proxy style draws group boxes with
 * an etched two-line border broken by the caption, and caps check box indicators to the widget's
 * height. instance() builds one such style over a fresh copy of the application's current style.
 * applyDesignStyle walks a window's children, gives every group box and check box that style, and
 * adds an overlay to each framed scroll area that paints its frame line on top of the area.
 * drawComplexControl takes the frame and caption rectangles from subControlRect, so layout and
 * painting share the same geometry.
 */
#include "ui/DesignStyle.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>
#include <QtMath>

namespace torvalen::ui {

namespace {

// Where the caption starts, from the frame's left edge, and the room around its text.
constexpr int kCaptionLeft = 6;
// Added on each side of the caption text, so the caption is the text's advance plus 4 pixels wide.
constexpr int kCaptionPad = 2;

int borderTop(const QStyleOptionComplex* option) {
    // The frame starts half a font line below the box top, so a caption drawn from the top
    // straddles the border line. With a font height of 14, the frame starts 7 pixels down.
    return option->fontMetrics.height() / 2;
}

}  // namespace

DesignStyle* DesignStyle::instance() {
    // The local static is initialised only once. QStyleFactory::create builds a separate base
    // style by name, which the proxy then wraps.
    static DesignStyle* style = [] {
        QStyle* base = QStyleFactory::create(QApplication::style()->name());
        auto* s = new DesignStyle(base);  // takes `base`; kept for the life of the process
        s->setParent(qApp);
        return s;
    }();
    return style;
}

int DesignStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                             const QWidget* widget) const {
    const int value = QProxyStyle::pixelMetric(metric, option, widget);
    // Applies to check boxes only. With a base indicator size of 20 and a widget height of 16, the
    // indicator becomes 16 by 16.
    if ((metric == PM_IndicatorHeight || metric == PM_IndicatorWidth) &&
        qobject_cast<const QCheckBox*>(widget)) {
        // A square: as high as the box allows, and as wide.
        return qMin(value, widget->height());
    }
    return value;
}

QRect DesignStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                  SubControl sub, const QWidget* widget) const {
    if (control != CC_GroupBox) return QProxyStyle::subControlRect(control, option, sub, widget);
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    const QRect all = option->rect;
    const QRect frame = all.adjusted(0, borderTop(option), 0, 0);
    switch (sub) {
        case SC_GroupBoxFrame:
            return frame;
        case SC_GroupBoxContents:
            // The contents sit 2 pixels inside the frame on every side.
            return frame.adjusted(2, 2, -2, -2);
        case SC_GroupBoxLabel: {
            // With no caption text the label rectangle is empty. drawComplexControl then skips the
            // clip and the text, so the border is drawn unbroken.
            if (!box || box->text.isEmpty()) return {};
            const int width = option->fontMetrics.horizontalAdvance(box->text) + 2 * kCaptionPad;
            // The width is capped so the caption stops at the box's right edge. For a 54-pixel
            // caption in a 40-pixel box, it is min(54, 40 - 6) = 34 wide.
            return QRect(all.left() + kCaptionLeft, all.top(),
                         qMin(width, all.width() - kCaptionLeft), option->fontMetrics.height());
        }
        default:
            return {};
    }
}

void DesignStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                     QPainter* painter, const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const QRect frame = subControlRect(CC_GroupBox, option, SC_GroupBoxFrame, widget);
    const QRect label = subControlRect(CC_GroupBox, option, SC_GroupBoxLabel, widget);
    painter->save();
    // An etched border: a dark line with a light one beside it, broken where the caption is.
    if (!label.isEmpty()) painter->setClipRegion(QRegion(option->rect).subtracted(label));
    // One pixel is taken off the right and bottom because drawRect's one-pixel pen would otherwise
    // paint just outside the frame. The light rectangle, moved one pixel right and down from the
    // dark one, gives the etched look.
    const QRect outer = frame.adjusted(0, 0, -1, -1);
    painter->setPen(option->palette.color(QPalette::Light));
    painter->drawRect(outer.adjusted(1, 1, 0, 0));
    painter->setPen(option->palette.color(QPalette::Dark));
    painter->drawRect(outer.adjusted(0, 0, -1, -1));
    // Clipping is turned off before the caption is drawn, since the clip excludes exactly the
    // caption's rectangle.
    painter->setClipping(false);
    if (!label.isEmpty()) {
        drawItemText(painter, label, Qt::AlignCenter | Qt::TextShowMnemonic, option->palette,
                     option->state & State_Enabled, box->text, QPalette::WindowText);
    }
    painter->restore();
}

namespace {

// A widget over a scroll area, as large as it, that paints only the area's frame line; mouse
// and keyboard go through to the area.
class FrameOverlay : public QWidget {
public:
    // The overlay is a sibling of the area under the same parent, so it can be raised above the
    // area. That parent also owns it.
    explicit FrameOverlay(QAbstractScrollArea* area) : QWidget(area->parentWidget()), area_(area) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(area->objectName() + QStringLiteral("_frame"));
        area->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == area_) {
            switch (event->type()) {
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::Hide:
                case QEvent::ZOrderChange:
                    // Any move, resize, show, hide or stacking change of the area re-syncs the
                    // overlay's geometry, visibility and stacking.
                    follow();
                    break;
                default:
                    break;
            }
        }
        // The filter never consumes an event, so the area still handles all of its own.
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Whole device pixels inside the area: its outermost ring of them.
        const QRectF exact = painter.deviceTransform().mapRect(QRectF(rect()));
        // The 0.01 margin absorbs rounding in fractional scales. At a scale of 1.5, a
        // 100-pixel-wide widget maps to device x 0 to 150, giving left 0 and right 149.
        const int left = qCeil(exact.left() - 0.01), top = qCeil(exact.top() - 0.01);
        const int right = qFloor(exact.right() + 0.01) - 1;
        const int bottom = qFloor(exact.bottom() + 0.01) - 1;
        // If the area is too small to hold two separate edges, nothing is drawn.
        if (right <= left || bottom <= top) return;
        // Each line one device pixel thick, given in the painter's own coordinates (its
        // transform holds the scale and the place of this widget on the device).
        const QTransform toLogical = painter.deviceTransform().inverted();
        // The line colour follows the palette: the window colour darkened by 140 and then
        // lightened by 108.
        const QColor colour = palette().color(QPalette::Window).darker(140).lighter(108);
        const auto line = [&](int x, int y, int w, int h) {
            painter.fillRect(toLogical.mapRect(QRectF(x, y, w, h)), colour);
        };
        line(left, top, right - left + 1, 1);
        line(left, bottom, right - left + 1, 1);
        line(left, top, 1, bottom - top + 1);
        line(right, top, 1, bottom - top + 1);
    }

private:
    void follow() {
        setGeometry(area_->geometry());
        // isVisibleTo the parent keeps the overlay's visibility tied to the area's. raise() puts
        // the overlay back on top after the area's stacking changes.
        setVisible(area_->isVisibleTo(parentWidget()));
        raise();
    }

    QAbstractScrollArea* area_;
};

}  // namespace

void drawFrameOnTop(QAbstractScrollArea* area) {
    if (!area || !area->parentWidget() || area->frameShape() == QFrame::NoFrame) return;
    // The property marks an area that already has an overlay, so repeated calls add only one.
    if (area->property("torvalenFrameOnTop").toBool()) return;
    area->setProperty("torvalenFrameOnTop", true);
    new FrameOverlay(area);
}

void applyDesignStyle(QWidget* window) {
    DesignStyle* style = DesignStyle::instance();
    for (QGroupBox* frame : window->findChildren<QGroupBox*>())
        frame->setStyle(style);
    for (QCheckBox* check : window->findChildren<QCheckBox*>())
        check->setStyle(style);
    for (QAbstractScrollArea* area : window->findChildren<QAbstractScrollArea*>()) {
        // Areas whose frame width is 0 get no overlay even when their shape is not NoFrame.
        if (area->frameShape() != QFrame::NoFrame && area->frameWidth() > 0) drawFrameOnTop(area);
    }
}

}  // namespace torvalen::ui
