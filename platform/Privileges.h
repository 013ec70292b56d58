#pragma once

namespace torvalen::platform {

// Keeps the capabilities this process was given (the packaged unit grants the agent
// CAP_NET_BIND_SERVICE and CAP_DAC_READ_SEARCH as ambient capabilities) from the programs it
// starts: the SMB helpers then run without any. The process itself keeps them.
void keepCapabilitiesFromChildren();

}  // namespace torvalen::platform
