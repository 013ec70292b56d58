#include "platform/ProcessMemory.h"
#include "platform/ProductInfo.h"
#include "platform/SiblingProgram.h"
#include "service/AgentMain.h"
#include "ui/SetupProgram.h"

// The setup program. With any argument (the service, the check mode, --help, --version) the
// window libraries are of no use, so the process becomes the lean torvalen-agent beside it and
// does not carry them for its whole life. Without that sibling it does the work itself.
int main(int argc, char** argv) {
    if (argc > 1) torvalen::platform::runSiblingInstead(torvalen::product::kAgentExecutable, argv);
    torvalen::platform::keepHeapSmall();
    torvalen::ui::SetupProgram desktop;
    return torvalen::service::runAgent(argc, argv, &desktop);
}
