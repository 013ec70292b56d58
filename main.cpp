#include "platform/ProcessMemory.h"
#include "service/AgentMain.h"

int main(int argc, char** argv) {
    torvalen::platform::keepHeapSmall();
    return torvalen::service::runAgent(argc, argv);
}
