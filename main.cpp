#include "cli/CliMain.h"
#include "platform/Privileges.h"
#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SiblingProgram.h"
#include "platform/systemd/SystemdServiceManager.h"
#include "ui/SetupProgram.h"

// The setup program. Where the lean torvalen-agent beside it serves the arguments (the
// service, the check mode, the commands, --help, --version), the process becomes that agent and
// does not carry the window and D-Bus libraries for its whole life. Without that sibling it does
// the work itself.
int main(int argc, char** argv) {
    using namespace torvalen;
    if (argc > 1 && cli::leanAgentServes(argc, argv))
        platform::runSiblingInstead(product::kAgentExecutable, argv);
    platform::separatePrivileges(argv);
    platform::keepHeapSmall();
    platform::keepCapabilitiesFromChildren();
    ui::SetupProgram desktop;
    return cli::run(argc, argv, platform::makeServiceManager, &desktop);
}
