/*
 * Checks the form unit helpers: twip-to-pixel rounding for single values and rectangles, the
 * mapping of design font families and their pixel sizes on a 96 dpi screen, and that the icon and
 * logo load from resources with real content.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>

#include "ui/FormUnits.h"

using namespace torvalen::ui;

TEST(FormUnitsTest, TwipsBecomePixelsAtFifteenAPixelHalvesToEven) {
    // Exact multiples, the nearest pixel either way, and negative positions.
    const struct {
        // Each pixel value is twips divided by 15, rounded to nearest: 52 gives 3.47 so 3, 53
        // gives 3.53 so 4, and -23 gives -1.53 so -2.
        int twips, pixels;
    } cases[] = {{0, 0},      {15, 1},     {45, 3},     {48, 3},   {52, 3},   {53, 4},  {864, 58},
                 {4692, 313}, {6372, 425}, {9885, 659}, {-30, -2}, {-22, -1}, {-23, -2}};
    for (const auto& c : cases)
        EXPECT_EQ(twipsToPixels(c.twips), c.pixels) << c.twips;
    // Each of the four values is converted on its own: 5076 is 338.4, 4692 is 312.8 and 4860 is
    // exactly 324.
    EXPECT_EQ(twipsRect(5076, 300, 4692, 4860), QRect(338, 20, 313, 324));
}

TEST(FormUnitsTest, DesignFontsAreLiberationSansAtNinetySixDpi) {
    EXPECT_EQ(mappedFontFamily("MS Sans Serif"), "Liberation Sans");
    EXPECT_EQ(mappedFontFamily("Arial"), "Liberation Sans");
    EXPECT_EQ(mappedFontFamily("Courier New"), "Courier New");

    ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
    const QFont bold = designFont("Arial", 9.75, true);
    const QFontInfo info(bold);
    // The family is installed (fonts-liberation), not replaced by a fallback.
    EXPECT_EQ(info.family(), "Liberation Sans");
    EXPECT_TRUE(info.bold());
    EXPECT_EQ(QFontInfo(defaultFormFont()).pixelSize(), 11);
    // 9.75 points at 96 dpi is 9.75 × 96 / 72 = 13 pixels.
    EXPECT_EQ(info.pixelSize(), 13);
}

TEST(FormUnitsTest, IconAndLogoComeFromTheResources) {
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(48, 48).isNull());
    const QImage logo = productLogo().toImage();
    EXPECT_EQ(logo.size(), QSize(120, 30));
    // Drawn, not blank: the mark's colour is at its centre.
    EXPECT_EQ(logo.pixelColor(15, 3).alpha(), 255);
}
