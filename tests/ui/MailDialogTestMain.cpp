#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

// Window tests run real widgets without a desktop: the offscreen platform at 96 dpi, no
// scaling, the Fusion style and the forms' font, the same on every machine. This main takes the
// place of the support library's, which makes no widget application.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("TORVALEN_NO_SYSLOG", "1");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPointSizeF(8.25);
    QApplication::setFont(font);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
