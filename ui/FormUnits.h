#pragma once

#include <QFont>
#include <QRect>
#include <QString>

class QWidget;

// Window layouts are designed in twips (1440 to the inch); on screen they are pixels at 96 dpi.
namespace torvalen::ui {

inline constexpr int kTwipsPerPixel = 15;

// Twips to pixels: 15 twips a pixel, the nearest whole pixel, a half going to the even one.
int twipsToPixels(int twips);
// A rectangle given in twips (left, top, width, height), in pixels.
QRect twipsRect(int left, int top, int width, int height);

// The font families the layouts name ("MS Sans Serif", "Arial") are shown in Liberation Sans,
// which has Arial's metrics; any other family is kept as named.
QString mappedFontFamily(const QString& designFamily);
// A font of a layout: family as named there (mapped), size in points, bold or not.
QFont designFont(const QString& designFamily, qreal pointSize, bool bold = false);
// The font every window uses for its controls unless one says otherwise: MS Sans Serif 8.25.
QFont defaultFormFont();

// Widens every label of `window` whose text would be cut off at its layout width (the fonts
// differ a little from the ones the layouts were drawn with). A label keeps its top and the
// edge its text is aligned to.
void fitLabelsToText(QWidget* window);

// Makes the compiled-in resources (icons, logo) available; safe to call more than once.
void initResources();
// The application icon, drawn from its SVG at every size a desktop asks for.
QIcon applicationIcon();
// The product logo at its design size, 1800 x 450 twips.
QPixmap productLogo();

}  // namespace torvalen::ui
