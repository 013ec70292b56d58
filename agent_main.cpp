#include <QByteArray>
#include <QtGlobal>

#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SiblingProgram.h"
#include "service/AgentMain.h"

// The agent without the window libraries: the service, the check mode and the command line's
// answers. Started without arguments, it hands over to the setup program beside it.
int main(int argc, char** argv) {
    if (argc == 1) torvalen::platform::runSiblingInstead(torvalen::product::kSetupExecutable, argv);
    // Qt's own event loop instead of GLib's: the agent has no use for GLib sources, and the
    // simpler loop keeps the service smaller.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    torvalen::platform::keepHeapSmall();
    return torvalen::service::runAgent(argc, argv);
}
