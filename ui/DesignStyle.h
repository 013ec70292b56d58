#pragma once

#include <QProxyStyle>

class QAbstractScrollArea;
class QWidget;

namespace torvalen::ui {

// Frames and check boxes drawn the way the window layouts place their controls:
// - A frame's caption sits on its border line, which runs at half the caption's height below
//   the frame's top, so the controls laid out inside (from about 12 pixels down) stay clear of
//   it. Qt's own styles put the caption above the border and the border lower, through them.
// - A check box's square is never taller than the box itself (13 pixels in the layouts), so
//   it is drawn whole.
// Everything else is the application's style.
class DesignStyle : public QProxyStyle {
public:
    // One for the process, made on first use over the application's style of that moment.
    static DesignStyle* instance();

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override;

private:
    using QProxyStyle::QProxyStyle;
};

// Gives every frame (QGroupBox) and check box in `window` the design style, and every framed
// scroll area (the status box, the grid, the tree) its frame drawn on top (drawFrameOnTop).
void applyDesignStyle(QWidget* window);

// Draws the frame of `area` once more after the area and its viewport have painted, on whole
// device pixels just inside the area. At a fractional scale (120 dpi is 1.25 device pixels a
// pixel) the viewport, rounded to device pixels, covers the frame the style drew and the
// frame's last row or column falls outside the area's device pixels; this frame stays.
void drawFrameOnTop(QAbstractScrollArea* area);

}  // namespace torvalen::ui
