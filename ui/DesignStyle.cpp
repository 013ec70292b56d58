#include "ui/DesignStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>

namespace torvalen::ui {

namespace {

// Where the caption starts, from the frame's left edge, and the room around its text.
constexpr int kCaptionLeft = 6;
constexpr int kCaptionPad = 2;

int borderTop(const QStyleOptionComplex* option) {
    return option->fontMetrics.height() / 2;
}

}  // namespace

DesignStyle* DesignStyle::instance() {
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
            return frame.adjusted(2, 2, -2, -2);
        case SC_GroupBoxLabel: {
            if (!box || box->text.isEmpty()) return {};
            const int width = option->fontMetrics.horizontalAdvance(box->text) + 2 * kCaptionPad;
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
    const QRect outer = frame.adjusted(0, 0, -1, -1);
    painter->setPen(option->palette.color(QPalette::Light));
    painter->drawRect(outer.adjusted(1, 1, 0, 0));
    painter->setPen(option->palette.color(QPalette::Dark));
    painter->drawRect(outer.adjusted(0, 0, -1, -1));
    painter->setClipping(false);
    if (!label.isEmpty()) {
        drawItemText(painter, label, Qt::AlignCenter | Qt::TextShowMnemonic, option->palette,
                     option->state & State_Enabled, box->text, QPalette::WindowText);
    }
    painter->restore();
}

void applyDesignStyle(QWidget* window) {
    DesignStyle* style = DesignStyle::instance();
    for (QGroupBox* frame : window->findChildren<QGroupBox*>())
        frame->setStyle(style);
    for (QCheckBox* check : window->findChildren<QCheckBox*>())
        check->setStyle(style);
}

}  // namespace torvalen::ui
