#include "service/AgentMain.h"

int main(int argc, char** argv) {
    return torvalen::service::runAgent(argc, argv);
}
