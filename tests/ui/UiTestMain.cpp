#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

#include "ui/FormUnits.h"

#include "platform/Layout.h"

// The window tests need a widget application; they run without a desktop on the offscreen
// platform at 96 dpi. Defining main here keeps the support library's console main out.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("TORVALEN_NO_SYSLOG", "1");
    qputenv("TORVALEN_NO_SYSTEMD", "1");
    QApplication app(argc, argv);
    torvalen::platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(torvalen::ui::defaultFormFont());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
