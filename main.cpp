#include "service/AgentMain.h"
#include "ui/SetupProgram.h"

int main(int argc, char** argv) {
    torvalen::ui::SetupProgram desktop;
    return torvalen::service::runAgent(argc, argv, &desktop);
}
