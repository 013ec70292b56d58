/*
 * Converts the layouts' twip coordinates to whole pixels, maps their font names onto an installed
 * family, and widens labels whose text no longer fits. It also draws the compiled-in icon and
 * logo. applicationIcon and productLogo call initResources before reading any ":/" path, so
 * callers need no setup order of their own.
 */
#include "ui/FormUnits.h"

#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <cmath>

// Q_INIT_RESOURCE declares a function in the global namespace, so it is called from here.
static void initTorvalenResources() {
    Q_INIT_RESOURCE(torvalen);
}

namespace torvalen::ui {

int twipsToPixels(int twips) {
    // Worked values: 1800 twips is 120 pixels, and 100 twips is 6.67, which becomes 7. Since 15 is
    // odd, a whole number of twips never divides to exactly one half.
    return static_cast<int>(std::nearbyint(static_cast<double>(twips) / kTwipsPerPixel));
}

// Each value is rounded on its own, so the right edge can move by a pixel. Left 100 and width 100
// give 7 and 7, an edge at 14, while 200 twips alone is 13.
QRect twipsRect(int left, int top, int width, int height) {
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width),
                 twipsToPixels(height));
}

QString mappedFontFamily(const QString& designFamily) {
    if (designFamily.compare(QLatin1String("MS Sans Serif"), Qt::CaseInsensitive) == 0 ||
        designFamily.compare(QLatin1String("Arial"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("Liberation Sans");
    }
    return designFamily;
}

QFont designFont(const QString& designFamily, qreal pointSize, bool bold) {
    QFont font(mappedFontFamily(designFamily));
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    // Without the family installed, fall back to another sans serif rather than a serif.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont defaultFormFont() {
    return designFont(QStringLiteral("MS Sans Serif"), 8.25);
}

void fitLabelsToText(QWidget* window) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
        const int needed =
            QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2 * label->margin();
        if (needed <= label->width()) continue;
        QRect place = label->geometry();
        // A right-aligned label keeps its right edge and grows leftwards. Geometry 10..59 (width
        // 50) needing 70 gets left 59 - 70 + 1 = -10 and width 70.
        if (label->alignment() & Qt::AlignRight)
            place.setLeft(place.right() - needed + 1);
        else
            place.setWidth(needed);
        label->setGeometry(place);
    }
}

void initResources() {
    // A function-local static runs its initializer exactly once, even when the first calls come
    // from several threads.
    static const bool done = [] {
        initTorvalenResources();
        return true;
    }();
    (void)done;
}

QIcon applicationIcon() {
    initResources();
    return QIcon(QStringLiteral(":/torvalen/torvalen.svg"));
}

QPixmap productLogo() {
    initResources();
    // 1800 x 450 twips is 120 x 30 pixels; the SVG is scaled into a transparent pixmap of that
    // size.
    const QRect size = twipsRect(0, 0, 1800, 450);
    QPixmap pixmap(size.size());
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/torvalen/logo.svg"));
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size.size())));
    return pixmap;
}

}  // namespace torvalen::ui
