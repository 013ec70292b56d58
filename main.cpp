#include "platform/ProcessMemory.h"
#include "service/AgentMain.h"
#include "ui/SetupProgram.h"

int main(int argc, char** argv) {
    torvalen::platform::keepHeapSmall();
    torvalen::ui::SetupProgram desktop;
    return torvalen::service::runAgent(argc, argv, &desktop);
}
