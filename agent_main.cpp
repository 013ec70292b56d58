#include <QByteArray>
#include <QtGlobal>
#include <cstdio>

#include "cli/CliMain.h"
#include "platform/Privileges.h"
#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SiblingProgram.h"
#include "platform/SystemdUnitProcess.h"

// The agent without the window and D-Bus libraries: the service, the check mode and the
// command line's answers. What it does not serve (the setup program; under systemd
// installing, removing and a service run by hand) it hands over to the setup program beside it.
int main(int argc, char** argv) {
    using namespace torvalen;
    platform::separatePrivileges(argv);
    if (!cli::leanAgentServes(argc, argv)) {
        platform::runSiblingInstead(product::kSetupExecutable, argv);
        if (argc > 1) {
            // Without the bus, the service manager here would act on the wrong database.
            std::fprintf(stderr,
                         "torvalen-agent: this needs the program %s of its installation, which "
                         "is missing or cannot be run\n",
                         product::kSetupExecutable);
            return 1;
        }
    }
    // Qt's own event loop instead of GLib's: the agent has no use for GLib sources, and the
    // simpler loop keeps the service smaller.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    platform::keepHeapSmall();
    platform::keepCapabilitiesFromChildren();
    return cli::run(argc, argv, platform::makeServiceProcessManager);
}
