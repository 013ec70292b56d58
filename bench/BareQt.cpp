// The memory floor of the agent's libraries: a Qt Core + Network program that listens on one
// loopback port and does nothing else, run the way the agent runs (Qt's own event loop, the
// same heap settings). bench/run-servers.sh prints its figures next to the agent's. Ends by
// itself after the given number of seconds.
//   bare_qt [seconds=60]
#include <QCoreApplication>
#include <QTcpServer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "platform/ProcessMemory.h"

int main(int argc, char** argv) {
    qputenv("QT_NO_GLIB", "1");
    torvalen::platform::keepHeapSmall();
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    QTcpServer server;
    if (seconds < 1 || seconds > 3600 || !server.listen(QHostAddress::LocalHost, 0)) return 2;
    std::printf("READY %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
