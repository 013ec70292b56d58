#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/Layout.h"

// Every test program has an application object, so that event loops, timers and sockets work.
int main(int argc, char** argv) {
    // Agents the tests start never register with the machine's systemd.
    qputenv("TORVALEN_NO_SYSTEMD", "1");
    QCoreApplication app(argc, argv);
    torvalen::platform::setBuildTreeProgramsFolder(QStringLiteral(TORVALEN_BUILD_PROGRAMS));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
